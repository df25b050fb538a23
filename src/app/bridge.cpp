/*
 * Runs the operations the page calls by name. dispatch finds the name in one static table, parses
 * the arguments as a JSON array and hands them to the handler, which checks its own arguments and
 * then calls the application or the window side. The answer is JSON text or a failure with a
 * message. boundOperations lists the keys of the same table, so a new operation needs only a table
 * entry to be both listed and callable.
 */
#include "app/bridge.h"

#include <functional>
#include <map>

#include "app/app.h"
#include "app/settings.h"
#include "app/window_controller.h"
#include "util/json_read.h"

namespace kv {
namespace {

using json = jr::json;
// What an operation reaches: the application and its window side.
struct Targets {
    // Both are borrowed for the length of one dispatch; the static handler table itself holds
    // neither.
    App& app;
    WindowController& window;
};
using Handler = std::function<Result<std::string>(Targets&, const json& args)>;

// The i-th positional argument, or null when the page passed fewer.
const json& arg(const json& args, std::size_t i) {
    // Static because a reference to it is returned; a local value would be gone by the time the
    // caller reads it. args must be an array, which dispatch has checked.
    static const json null;
    return i < args.size() ? args[i] : null;
}

// A missing or null argument becomes empty text and is no error, so Connect called with [] reaches
// the application with an empty address. Any other type is refused: [12] fails where ["12"]
// passes.
Result<std::string> textArg(const json& args, std::size_t i, std::string_view op) {
    const json& v = arg(args, i);
    if (v.is_null()) return std::string();
    if (!v.is_string()) return fail("invalid arguments for " + std::string(op) + ": expected text");
    return v.get<std::string>();
}

// A list of texts; none when the page passed nothing.
Result<std::vector<std::string>> textList(const json& args, std::size_t i, std::string_view op) {
    std::vector<std::string> out;
    const json& list = arg(args, i);
    if (!list.is_null() && !list.is_array())
        return fail("invalid arguments for " + std::string(op) + ": expected a list");
    if (list.is_array()) {
        // One wrong element refuses the whole list: ["a", null] fails instead of yielding just
        // "a". Null is accepted only in place of the list itself.
        for (const auto& a : list) {
            if (!a.is_string())
                return fail("invalid arguments for " + std::string(op) + ": expected text");
            out.push_back(a.get<std::string>());
        }
    }
    return out;
}

std::string boolJSON(bool b) {
    return b ? "true" : "false";
}

// An operation with no value to report answers the JSON text null, so its success can still be
// parsed as JSON.
Result<std::string> nullOr(const Status& st) {
    if (!st) return fail(st.error());
    return std::string("null");
}

// Built on the first call and unchanged afterwards, so references to its handlers and names stay
// valid. The transparent std::less<> lets dispatch search with a string_view without building a
// string.
const std::map<std::string, Handler, std::less<>>& handlers() {
    static const std::map<std::string, Handler, std::less<>> h = {
        {"Connect",
         [](Targets& t, const json& args) -> Result<std::string> {
             auto address = textArg(args, 0, "Connect");
             if (!address) return fail(address.error());
             // Comes after the argument check, so a refused call does not touch the window, and
             // before the join itself, whether or not that then succeeds.
             t.window.leaveOverlayForJoin();
             return nullOr(t.app.Connect(*address));
         }},
        {"ConnectServer",
         [](Targets& t, const json& args) -> Result<std::string> {
             // The id is only informative; a page that sends none still joins.
             const json& id = arg(args, 0);
             if (!id.is_null() && !id.is_number())
                 return fail("invalid arguments for ConnectServer: expected a number");
             auto address = textArg(args, 1, "ConnectServer");
             if (!address) return fail(address.error());
             // An id that is missing or not a whole number, such as 7.5, is passed on as 0; the
             // join goes ahead with the address.
             std::int64_t n = id.is_number_integer() ? id.get<std::int64_t>() : 0;
             t.window.leaveOverlayForJoin();
             return nullOr(t.app.ConnectServer(n, *address));
         }},
        {"CopyText",
         [](Targets& t, const json& args) -> Result<std::string> {
             auto text = textArg(args, 0, "CopyText");
             if (!text) return fail(text.error());
             return nullOr(t.window.copyText(*text));
         }},
        {"DragWindow",
         [](Targets& t, const json&) -> Result<std::string> {
             t.window.dragWindow();
             return std::string("null");
         }},
        {"GetInitialState",
         [](Targets& t, const json& args) -> Result<std::string> {
             // GetInitialState({"deltas": true}): the page applies the delta form.
             const json& opts = arg(args, 0);
             // The delta form has to be asked for with a real boolean: no argument, {} or
             // {"deltas": 1} all leave it off.
             bool deltas = false;
             if (opts.is_object())
                 if (auto it = opts.find("deltas"); it != opts.end() && it->is_boolean())
                     deltas = it->get<bool>();
             return toJSON(t.app.GetInitialState(deltas));
         }},
        {"GetServerDetail",
         [](Targets& t, const json& args) -> Result<std::string> {
             auto address = textArg(args, 0, "GetServerDetail");
             if (!address) return fail(address.error());
             return toJSON(t.app.GetServerDetail(*address));
         }},
        {"GetLatencyHistory",
         [](Targets& t, const json& args) -> Result<std::string> {
             auto address = textArg(args, 0, "GetLatencyHistory");
             if (!address) return fail(address.error());
             return latencySummaryJSON(t.app.GetLatencyHistory(*address));
         }},
        {"CancelSeatWait",
         [](Targets& t, const json&) -> Result<std::string> {
             t.app.CancelSeatWait();
             return std::string("null");
         }},
        {"GetSettings",
         [](Targets& t, const json&) -> Result<std::string> {
             return encodeSettings(t.app.GetSettings());
         }},
        {"WaitForSlot",
         [](Targets& t, const json& args) -> Result<std::string> {
             auto address = textArg(args, 0, "WaitForSlot");
             if (!address) return fail(address.error());
             // Handed on without toJSON, unlike the server details, so the application's text must
             // already be what the page expects.
             return t.app.WaitForSlot(*address);
         }},
        {"HideToTray",
         [](Targets& t, const json&) -> Result<std::string> {
             t.window.hideToTray();
             return std::string("null");
         }},
        {"IsFullscreen",
         [](Targets& t, const json&) -> Result<std::string> {
             return boolJSON(t.window.isFullscreen());
         }},
        {"Minimize",
         [](Targets& t, const json&) -> Result<std::string> {
             t.window.minimise();
             return std::string("null");
         }},
        {"OpenSettings",
         [](Targets& t, const json&) -> Result<std::string> {
             t.window.showSettingsDialog();
             return std::string("null");
         }},
        {"OpenURL",
         [](Targets& t, const json& args) -> Result<std::string> {
             auto url = textArg(args, 0, "OpenURL");
             if (!url) return fail(url.error());
             return nullOr(t.app.OpenURL(*url));
         }},
        {"Quit",
         [](Targets& t, const json&) -> Result<std::string> {
             t.window.quit();
             return std::string("null");
         }},
        {"QueryServersByAddress",
         [](Targets& t, const json& args) -> Result<std::string> {
             auto addresses = textList(args, 0, "QueryServersByAddress");
             if (!addresses) return fail(addresses.error());
             auto servers = t.app.QueryServersByAddress(*addresses);
             // A failed query is reported as an error, so the page can tell it from a query that
             // found no servers.
             if (!servers) return fail(servers.error());
             JsonWriter w;
             writeJSON(w, *servers);
             return w.take();
         }},
        {"RefreshFilterOptions",
         [](Targets& t, const json&) -> Result<std::string> {
             return toJSON(t.app.RefreshFilterOptions());
         }},
        {"RefreshServerDetail",
         [](Targets& t, const json& args) -> Result<std::string> {
             auto address = textArg(args, 0, "RefreshServerDetail");
             if (!address) return fail(address.error());
             return toJSON(t.app.RefreshServerDetail(*address));
         }},
        {"RefreshServers",
         [](Targets& t, const json&) -> Result<std::string> {
             return toJSON(t.app.RefreshServers());
         }},
        {"ReportVisibleServers",
         [](Targets& t, const json& args) -> Result<std::string> {
             auto addresses = textList(args, 0, "ReportVisibleServers");
             if (!addresses) return fail(addresses.error());
             t.app.ReportVisibleServers(*addresses);
             return std::string("null");
         }},
        {"SaveSettings",
         [](Targets& t, const json& args) -> Result<std::string> {
             const json& v = arg(args, 0);
             // A missing argument arrives as null and is refused here, so a call without settings
             // can't reach SaveSettings.
             if (!v.is_object())
                 return fail("invalid arguments for SaveSettings: expected settings");
             // settingsFromJSON reads text, so the parsed object is written out again for it. Only
             // settings it accepts are saved.
             auto s = settingsFromJSON(v.dump());
             if (!s) return fail(s.error());
             if (auto st = t.app.SaveSettings(*s); !st) return fail(st.error());
             return std::string("null");
         }},
        {"SetOverlayHotkeySuspended",
         [](Targets& t, const json& args) -> Result<std::string> {
             const json& v = arg(args, 0);
             // There is no default: [] and [0] are both refused, because a guess either way would
             // change whether the hotkey is grabbed.
             if (!v.is_boolean())
                 return fail(
                     "invalid arguments for SetOverlayHotkeySuspended: expected true or false");
             if (auto st = t.app.SetOverlayHotkeySuspended(v.get<bool>()); !st)
                 return fail(st.error());
             return std::string("null");
         }},
        {"ToggleFullscreen",
         [](Targets& t, const json&) -> Result<std::string> {
             return boolJSON(t.window.toggleFullscreen());
         }},
    };
    return h;
}

}  // namespace

const std::vector<std::string>& boundOperations() {
    // Filled once from the table, in the map's sorted order. The returned reference stays valid
    // for the rest of the run.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& [name, h] : handlers())
            v.push_back(name);
        return v;
    }();
    return names;
}

// Runs the handler on the calling thread and returns when it is done. An unknown name is refused
// before the arguments are parsed.
Result<std::string> dispatch(App& app, WindowController& window, std::string_view name,
                             std::string_view argsJson) {
    auto it = handlers().find(name);
    if (it == handlers().end()) return fail("unknown operation: " + std::string(name));
    // Empty argument text counts as a call with no arguments, the same as [].
    json args = json::array();
    if (!argsJson.empty()) {
        // With exceptions off, a syntax error comes back as a discarded value, which the next
        // check turns into a failure. Valid JSON of another kind, such as {"a": 1}, is refused
        // too, since arguments are read by position.
        args = json::parse(argsJson, nullptr, /*allow_exceptions=*/false);
        if (args.is_discarded() || !args.is_array())
            return fail("invalid arguments for " + std::string(name) + ": not a JSON array");
    }
    // Anything derived from std::exception that a handler throws, from the JSON library or the
    // application, becomes a failure naming the operation instead of leaving dispatch.
    try {
        Targets t{app, window};
        return it->second(t, args);
    } catch (const std::exception& e) {
        return fail(std::string(name) + ": " + e.what());
    }
}

}  // namespace kv
