#include "directory/hub_protocol.h"

#include "directory/wire.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kv {

// ---------------------------------------------------------------------------------------------
// URLs

std::string toWebSocketURL(std::string_view hubURL) {
    std::string u = trimTrailingSlashes(hubURL);
    if (u.starts_with("wss://") || u.starts_with("ws://")) {
        // used unchanged
    } else if (u.starts_with("https://")) {
        u = "wss://" + u.substr(8);
    } else if (u.starts_with("http://")) {
        u = "ws://" + u.substr(7);
    } else {
        u = "ws://" + u;
    }
    return u + "/ws";
}

Result<WebSocketURL> parseWebSocketURL(std::string_view rest) {
    WebSocketURL p;
    if (rest.starts_with("wss://")) {
        p.tls = true;
        rest.remove_prefix(6);
    } else if (rest.starts_with("ws://")) {
        rest.remove_prefix(5);
    } else {
        return fail("malformed ws or wss URL");
    }
    auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    p.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (!p.target.empty() && p.target[0] == '?') p.target = "/" + p.target;
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("malformed ws or wss URL");
        p.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (after.starts_with(":")) p.port = std::string(after.substr(1));
    } else {
        auto colon = authority.rfind(':');
        p.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) p.port = std::string(authority.substr(colon + 1));
    }
    if (p.host.empty()) return fail("malformed ws or wss URL");
    if (p.port.empty()) p.port = p.tls ? "443" : "80";
    return p;
}

std::string WebSocketURL::hostHeader() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!((tls && port == "443") || (!tls && port == "80"))) h += ":" + port;
    return h;
}

// ---------------------------------------------------------------------------------------------
// Client messages

namespace {

std::string clientMessage(const char* type, int version, const std::string& key, const char* app,
                          const char* clientVersion) {
    JsonWriter w;
    w.beginObject().field("type", type);
    if (version != 0) w.field("version", version);
    if (!key.empty()) w.field("api_key", key);
    if (*app) w.field("app", app);
    if (*clientVersion) w.field("client_version", clientVersion);
    w.endObject();
    return w.take();
}

}  // namespace

std::string helloMessage(const std::string& apiKey) {
    return clientMessage("hello", 1, apiKey, "Korvane", "1.0.0") + "\n";
}

std::string resyncMessage(const std::string& apiKey) {
    return clientMessage("resync", 0, apiKey, "", "");
}

// ---------------------------------------------------------------------------------------------
// Hub messages

namespace {

Server hubServer(const jr::json& j) {
    return wire::hubServerOf(wire::ObjectMembers{jr::object(j, "server")});
}

std::int64_t hubId(const jr::json& id) {
    return jr::integer(id, "remove");
}

std::string note(const wire::Skipped& skipped, const char* what) {
    return skipped.count ? skipped.describe(what) : std::string();
}

FilterMeta filterMeta(const jr::json& o) {
    FilterMeta m;
    m.GameModes = wire::gameModes(o.contains("game_modes") ? o["game_modes"] : jr::json());
    if (const jr::json* loc = jr::member(o, "locations")) m.Locations = wire::locations(*loc);
    return m;
}

// The lists of a batch or a delta read from the message's document.
struct DocumentLists {
    std::vector<Server> servers(const jr::json& msg, const char* key, wire::Skipped& skipped) {
        return wire::records<Server>(jr::array(msg, key), hubServer, skipped);
    }
    std::vector<std::int64_t> ids(const jr::json& msg, const char* key, wire::Skipped& skipped) {
        return wire::records<std::int64_t>(jr::array(msg, key), hubId, skipped,
                                           wire::Shape::Integer);
    }
};

template <class Lists>
HubMessage decodeTyped(const std::string& type, const jr::json& msg, Lists& lists) {
    using namespace hubmsg;
    if (type == "welcome") {
        Welcome w{jr::i64(msg, "total")};
        jr::i64(msg, "snapshot_version");  // must decode, not used
        return w;
    }
    if (type == "batch") {
        wire::Skipped skipped;
        Batch b{lists.servers(msg, "servers", skipped), {}};
        b.skipped = note(skipped, "hub batch");
        return b;
    }
    if (type == "delta") {
        wire::Skipped skipped;
        Delta d{lists.servers(msg, "upsert", skipped), {}, {}};
        d.remove = lists.ids(msg, "remove", skipped);
        d.skipped = note(skipped, "hub delta");
        return d;
    }
    if (type == "progress") {
        Progress p;
        p.loaded = jr::i64(msg, "loaded");
        p.total = jr::i64(msg, "total");
        p.warming = jr::boolean(msg, "warming");
        return p;
    }
    if (type == "snapshot_complete") return SnapshotComplete{jr::i64(msg, "total")};
    if (type == "filter_options") return Filters{filterMeta(msg)};
    if (type == "error") return Refusal{jr::text(msg, "message", 512)};
    return Other{};
}

// A parsed message (nullptr when the parse failed, with parseError saying why) to what it says.
template <class Lists>
std::optional<HubMessage> decodeParsed(const jr::json* msg, const std::string& parseError,
                                       Lists& lists, std::string* error) {
    auto failed = [&](std::string why) -> std::optional<HubMessage> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    if (!msg) return failed(parseError.starts_with("json: ") ? parseError : "json: syntax error");
    if (!msg->is_object())
        return failed(std::string("json: a message that is ") + msg->type_name());
    std::string type;
    if (auto it = msg->find("type"); it != msg->end() && !it->is_null()) {
        if (!it->is_string()) return failed("json: a type that is not text");
        type = it->get<std::string>();
    }
    try {
        return decodeTyped(type, *msg, lists);
    } catch (const std::exception& e) {
        // A message whose own fields do not decode is skipped as a whole.
        return failed(e.what());
    }
}

// Whether an object is the text repair's stand-in for a number out of range (see
// jr::kOutOfRangeKey), told from its events: it is when its only key is the stand-in's and that
// key's last value is text, as jr::outOfRange judges the built object.
class StandInWatch {
  public:
    void reset() { *this = StandInWatch(); }
    void key(std::string_view k) {
        keyed_ = true;
        atKey_ = k == jr::kOutOfRangeKey;
        if (!atKey_) other_ = true;
    }
    // A member's value; `text` when it is text.
    void value(const std::string* text) {
        if (!atKey_) return;
        isText_ = text != nullptr;
        if (text) text_ = *text;
    }
    bool standIn() const { return keyed_ && !other_ && isText_; }
    // The object as jr::outOfRange sees it: the stand-in with the number's text.
    jr::json built() const {
        jr::json j = jr::json::object();
        j[jr::kOutOfRangeKey] = text_;
        return j;
    }

  private:
    bool keyed_ = false, other_ = false, atKey_ = false, isText_ = false;
    std::string text_;
};

// One list of a batch or a delta as it was read: records or ids, and what was skipped.
struct ReadList {
    std::vector<Server> servers;
    std::vector<std::int64_t> ids;
    wire::Skipped skipped;
};

enum class ListName { None = -1, Servers, Upsert, Remove };

ListName listNamed(std::string_view key) {
    if (key == "servers") return ListName::Servers;
    if (key == "upsert") return ListName::Upsert;
    if (key == "remove") return ListName::Remove;
    return ListName::None;
}

// Reads a hub message without building a document of its lists, which is where a tick's cost
// was (a node for every value, and all of it freed again). The message's members "servers",
// "upsert" and "remove", when they are arrays, are decoded element by element as the parser
// meets them, into what the document's reader makes of them: the same readers, by the same table
// of keys, run on each record's members kept in a slot per key (the last of duplicate keys wins,
// as in a document; a key unknown to records, and any value inside it, is passed over). All else
// of the message is built as a document as before (a few numbers and texts; the filter
// options), with an empty array in place of each list read, so that the message's own fields
// are judged as they were. Same parser, same repair, and the same limits held by the same
// counter at the same events: a text gives the message the document's reader gives.
class HubSax {
  public:
    explicit HubSax(const jr::ParseLimits& limits) : limits_(limits), dom_(root, false) {}

    jr::json root;  // the message, each list read left as an empty array
    ReadList lists[3];

    bool failed() const { return !error().empty(); }
    const std::string& error() const { return error_.empty() ? limits_.error() : error_; }

    // The parser's events.
    bool null() { return limits_.value() && (list_ ? scalar(nullptr) : dom_.null()); }
    bool boolean(bool v) { return limits_.value() && (list_ ? scalar(v) : dom_.boolean(v)); }
    bool number_integer(jr::json::number_integer_t v) {
        return limits_.value() && (list_ ? scalar(v) : dom_.number_integer(v));
    }
    bool number_unsigned(jr::json::number_unsigned_t v) {
        return limits_.value() && (list_ ? scalar(v) : dom_.number_unsigned(v));
    }
    bool number_float(jr::json::number_float_t v, const std::string& s) {
        return limits_.value() && (list_ ? scalar(v) : dom_.number_float(v, s));
    }
    bool string(std::string& v) {
        return limits_.value() && (list_ ? scalar(jr::json(), &v) : dom_.string(v));
    }
    bool binary(jr::json::binary_t& v) {
        return limits_.value() && (list_ ? scalar(jr::json(v)) : dom_.binary(v));
    }
    bool start_object(std::size_t n) {
        if (!limits_.open(true)) return false;
        if (list_) return open(true);
        ++depth_;
        return dom_.start_object(n);
    }
    bool start_array(std::size_t n) {
        if (!limits_.open(false)) return false;
        if (list_) return open(false);
        if (depth_++ == 1 && next_ != ListName::None) {
            // A list of the message: read here, an empty array in the document.
            list_ = &lists[static_cast<int>(next_)];
            *list_ = ReadList();
            ids_ = next_ == ListName::Remove;
            level_ = depth_;
            return dom_.start_array(0) && dom_.end_array();
        }
        return dom_.start_array(n);
    }
    bool key(std::string& k) {
        if (!limits_.key()) return false;
        if (!list_) {
            if (depth_ == 1) next_ = listNamed(k);
            return dom_.key(k);
        }
        if (depth_ == level_ + 1 && inElement_) {
            record_.key(k);
            field_ = ids_ ? std::nullopt : wire::keyNamed(k);
        } else if (depth_ == level_ + 2 && inMember_) {
            member_.key(k);
        }
        return true;
    }
    bool end_object() {
        limits_.close();
        if (list_) return close();
        --depth_;
        return dom_.end_object();
    }
    bool end_array() {
        limits_.close();
        if (list_) return close();
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (error_.empty()) error_ = e.what();
        return false;
    }

  private:
    static constexpr std::size_t kKeys = wire::kKeyNames.size();

    // The members of the record being read, as wire's readers take them.
    struct Slots {
        const HubSax& sax;
        const jr::json* operator()(wire::Key k) const {
            auto i = static_cast<std::size_t>(k);
            return sax.present_ >> i & 1 ? &sax.slots_[i] : nullptr;
        }
    };

    // A scalar in a list: an element, an element's member, or inside a member that is an
    // object. `text` when it is text (v is then null).
    bool scalar(jr::json v, const std::string* text = nullptr) {
        if (depth_ == level_) {
            ++list_->skipped.total;
            const char* type = text ? "string" : v.type_name();
            if (ids_ ? v.is_number_integer() : v.is_null() && !text) {
                // An id; or null, a record of zero values.
                element(v);
            } else {
                refuse(type);
            }
        } else if (depth_ == level_ + 1 && inElement_) {
            record_.value(text);
            if (!field_) return true;
            auto bit = 1u << static_cast<std::size_t>(*field_);
            auto& slot = slots_[static_cast<std::size_t>(*field_)];
            if (text) {
                // A slot keeps its text's buffer from record to record.
                if (slot.is_string())
                    slot.get_ref<std::string&>() = *text;
                else
                    slot = *text;
                present_ |= bit;
            } else if (v.is_null()) {
                present_ &= ~bit;
            } else {
                slot = std::move(v);
                present_ |= bit;
            }
        } else if (depth_ == level_ + 2 && inMember_) {
            member_.value(text);
        }
        return true;
    }

    // The current record's member that is an array or an object.
    void setMember(jr::json v) {
        auto i = static_cast<std::size_t>(*field_);
        slots_[i] = std::move(v);
        present_ |= 1u << i;
    }

    bool open(bool object) {
        if (depth_ == level_) {  // an element
            ++list_->skipped.total;
            inElement_ = object;
            inMember_ = false;
            if (object) {
                record_.reset();
                field_.reset();
                present_ = 0;
            } else {
                refuse("array");
            }
        } else if (depth_ == level_ + 1 && inElement_) {  // an element's member
            record_.value(nullptr);
            inMember_ = object && field_;
            if (inMember_)
                member_.reset();
            else if (field_)
                setMember(jr::json::array());
        } else if (depth_ == level_ + 2 && inMember_) {
            member_.value(nullptr);
        }
        ++depth_;
        return true;
    }

    bool close() {
        std::size_t d = depth_--;
        if (d == level_) {  // the list ends
            list_ = nullptr;
        } else if (d == level_ + 1 && inElement_) {
            inElement_ = false;
            if (record_.standIn())
                element(record_.built());
            else if (ids_)
                refuse("object");
            else
                record();
        } else if (d == level_ + 2 && inMember_) {
            inMember_ = false;
            setMember(member_.standIn() ? member_.built() : jr::json::object());
        }
        return true;
    }

    // An element given whole (an id; a record that is null or the stand-in), decoded as the
    // document's reader decodes it.
    void element(const jr::json& v) {
        decodeOne([&] {
            if (ids_)
                list_->ids.push_back(hubId(v));
            else
                list_->servers.push_back(hubServer(v));
        });
    }
    // The record whose members are in the slots.
    void record() {
        decodeOne([&] { list_->servers.push_back(wire::hubServerOf(Slots{*this})); });
    }
    template <class Decode>
    void decodeOne(Decode decode) {
        try {
            decode();
        } catch (const std::exception& e) {
            list_->skipped.failed(e.what());
        }
    }
    // An element of the wrong kind, counted as wire::records counts it.
    void refuse(const char* typeName) {
        list_->skipped.refused(typeName, ids_ ? wire::Shape::Integer : wire::Shape::Object);
    }

    jr::LimitCounter limits_;
    nlohmann::detail::json_sax_dom_parser<jr::json> dom_;
    std::string error_;
    std::size_t depth_ = 0;           // arrays and objects open
    ListName next_ = ListName::None;  // the list the message's last key names
    ReadList* list_ = nullptr;        // the list being read, if any
    bool ids_ = false;                // it holds ids, not records
    std::size_t level_ = 0;           // the depth of its elements
    bool inElement_ = false;          // an element that is an object is open
    std::optional<wire::Key> field_;  // the record key of its last member
    StandInWatch record_;             // whether that element is a stand-in
    bool inMember_ = false;           // a member of it that is an object is open
    StandInWatch member_;             // whether that member is a stand-in
    std::array<jr::json, kKeys> slots_;
    std::uint32_t present_ = 0;  // the slots holding the current record's members
};

// The lists as the reader without a document read them. A member of the wrong type fails the
// message, as in the document.
struct ReadLists {
    HubSax& sax;
    static void add(wire::Skipped& to, const wire::Skipped& from) {
        to.total += from.total;
        if (from.count && to.count == 0) to.firstError = from.firstError;
        to.count += from.count;
    }
    ReadList* read(const jr::json& msg, const char* key, wire::Skipped& skipped) {
        jr::array(msg, key);
        if (!jr::member(msg, key)) return nullptr;
        ReadList& l = sax.lists[static_cast<int>(listNamed(key))];
        add(skipped, l.skipped);
        return &l;
    }
    std::vector<Server> servers(const jr::json& msg, const char* key, wire::Skipped& skipped) {
        ReadList* l = read(msg, key, skipped);
        return l ? std::move(l->servers) : std::vector<Server>();
    }
    std::vector<std::int64_t> ids(const jr::json& msg, const char* key, wire::Skipped& skipped) {
        ReadList* l = read(msg, key, skipped);
        return l ? std::move(l->ids) : std::vector<std::int64_t>();
    }
};

}  // namespace

std::optional<HubMessage> decodeHubMessage(std::string_view text, std::string* error) {
    HubSax sax(wire::kHubMessage);
    bool parsed = jr::parseLenientWith(text, sax);
    ReadLists lists{sax};
    return decodeParsed(parsed && !sax.failed() ? &sax.root : nullptr, sax.error(), lists, error);
}

std::optional<HubMessage> decodeHubMessageTree(std::string_view text, std::string* error) {
    std::string parseError;
    jr::json msg = jr::parseLenient(text, false, wire::kHubMessage, &parseError);
    DocumentLists lists;
    return decodeParsed(msg.is_discarded() ? nullptr : &msg, parseError, lists, error);
}

}  // namespace kv
