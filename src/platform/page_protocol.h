// The conversation between a window host and the page's runtime script, the same for every
// host: what the page posts (ready, drag, calls), the scripts through which the host pushes
// events and settles calls, and the hand-off of that work to the host's UI thread in order.
// A host only carries these texts between its web view and the back end.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kv::platform::page {

// A message the page posted, read from its JSON text: the string "ready" once the document has
// loaded, "drag" when a press on a drag region should move the window, {"uncover": n} once the
// page has drawn what the host's cover number n waited for, or a call
// {"id": n, "name": "Op", "args": "[...]"} whose answer the host settles under that id.
struct Message {
    enum class Kind {
        Ready,
        Drag,
        Uncover,
        Call,
        Other,      // a string command this host does not know: ignored
        Malformed,  // anything else: worth a warning, never an answer
    };
    Kind kind = Kind::Malformed;
    std::int64_t id = 0;  // calls and Uncover: positive
    std::string name;     // calls: not empty
    std::string args;     // calls: the JSON array text of the arguments, "[]" when none came
};

Message parseMessage(std::string_view json);

// korvane.__push({"event": ..., "payload": ...}); payload is left out when payloadJson is empty.
std::string pushScript(std::string_view event, std::string_view payloadJson);
// korvane.__settle({"id": id, "result": ...}); result is left out when resultJson is empty, which
// the page reads as null.
std::string settleResultScript(std::int64_t id, std::string_view resultJson);
// korvane.__settle({"id": id, "error": "..."}): the page's promise rejects with that text.
std::string settleErrorScript(std::int64_t id, std::string_view errorText);

// The arguments of the OpenURL call a host makes for a link the user followed.
std::string openUrlArgs(std::string_view uri);
// Links that may leave the program: http(s) links with a host and Steam's connect links to a
// valid server address, scheme in any case (platform/links.h).
bool isExternalLink(std::string_view uri);

// Appends JSON text with every non-ASCII character written as a \u escape. Outside strings
// JSON is ASCII already, so this changes no value; what it gains is a script of one-byte
// characters, which the engine carries and parses in half the memory of a UTF-16 one (a
// single server name in another script would otherwise widen the whole payload).
void appendAsciiJson(std::string& out, std::string_view json);

// Work handed from any thread to the host's UI thread, run there in the order it was posted:
// events and call answers must reach the page in the order the back end sent them.
class MainQueue {
  public:
    using Task = std::function<void()>;

    // wake asks the UI thread to call drain() soon. It is called with the queue's lock held,
    // once per batch: when work arrives at an empty queue that has no drain pending.
    explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

    // Until open() and after close(), post refuses work.
    void open();
    void close();

    // Queues the task; false when the queue is closed (the task is dropped).
    bool post(Task task);

    // Runs every task queued so far, in order, each through run. Work posted meanwhile waits
    // for the next drain.
    void drain(const std::function<void(Task&)>& run);

  private:
    std::function<void()> wake_;
    std::mutex mu_;
    std::deque<Task> tasks_;
    bool live_ = false;
    bool drainPending_ = false;
};

}  // namespace kv::platform::page
