// The hub's messages are read without a JSON document of their lists (decodeHubMessage); the
// document's reader (decodeHubMessageTree) is the reference. Both must give the same message and
// the same error for every text: honest ticks, and everything a stranger's hub may send.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "directory/hub_protocol.h"
#include "support/text.h"

namespace kv {
namespace {

using kvtest::repeat;

// Seventeen significant digits are enough to tell any two different doubles apart, so equal text
// means equal values. The sign of zero survives too: -0.0 prints as "-0", which a plain == would
// take for 0. The longest output is about 24 characters, so 32 bytes hold it.
std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// An empty optional prints as "-", so a missing rank and a rank of 0 read differently ("-" against
// "0"). Doubles go through number(), because std::to_string would keep only six decimals and hide
// small differences.
template <class T>
std::string optional(const std::optional<T>& v) {
    if (!v) return "-";
    if constexpr (std::is_same_v<T, double>)
        return number(*v);
    else
        return std::to_string(*v);
}

// A message as text, every field of every record, so that a difference shows where it is.
std::string describe(const std::optional<HubMessage>& m, const std::string& error) {
    // The error appears in the text only for a skipped message. An error left beside a decoded
    // message is caught by the separate comparison of errors in bothWays.
    if (!m) return "skipped: " + error;
    // The visitor for std::visit. It needs an overload for every alternative of HubMessage, so a
    // new kind of message without one stops the build instead of going undescribed.
    struct Show {
        std::string operator()(const hubmsg::Welcome& w) {
            return "welcome " + std::to_string(w.total);
        }
        std::string operator()(const hubmsg::Batch& b) {
            return "batch [" + skipped(b.skipped) + "]\n" + servers(b.servers);
        }
        // Removals are printed in the order they hold in the message, so two decoders that keep
        // the same ids in a different order give different text.
        std::string operator()(const hubmsg::Delta& d) {
            std::string out = "delta [" + skipped(d.skipped) + "] remove";
            for (auto id : d.remove)
                out += " " + std::to_string(id);
            return out + "\n" + servers(d.upsert);
        }
        std::string operator()(const hubmsg::Progress& p) {
            return "progress " + std::to_string(p.loaded) + "/" + std::to_string(p.total) +
                   (p.warming ? " warming" : "");
        }
        std::string operator()(const hubmsg::SnapshotComplete& s) {
            return "complete " + std::to_string(s.total);
        }
        // Only the sizes are shown here. A difference inside a mode or a country does not change
        // this text and is left to the == on whole messages in bothWays.
        std::string operator()(const hubmsg::Filters& f) {
            return "filters " + std::to_string(f.meta.GameModes.size()) + " modes, " +
                   std::to_string(f.meta.Locations.Countries.size()) + " countries";
        }
        std::string operator()(const hubmsg::Refusal& r) { return "refusal " + r.message; }
        std::string operator()(const hubmsg::Other&) { return "other"; }

        static std::string skipped(const std::string& s) { return s; }
        // One line for each record, in list order, so a failed comparison points to the record and
        // the field where the two decoders part.
        static std::string servers(const std::vector<Server>& list) {
            std::string out;
            for (const auto& s : list)
                out += "  " + std::to_string(s.ID) + " |" + s.Name + "|" + s.Map + "|" + s.Address +
                       "|" + s.Mod + "| " + std::to_string(s.OnlinePlayers) + "/" +
                       std::to_string(s.MaxPlayers) + "/" + std::to_string(s.Bots) + " status " +
                       std::to_string(s.Status) + " |" + s.Location + "|" + s.RegionName + "|" +
                       s.Continent + "| " + optional(s.Latitude) + "," + optional(s.Longitude) +
                       " rank " + optional(s.Rank) + " ping " + std::to_string(s.Ping) + " km " +
                       optional(s.DistanceKm) + "\n";
            return out;
        }
    };
    return std::visit(Show{}, *m);
}

// What one decoder gave: `message` is empty when the text was skipped, and `error` then says why.
struct Decoded {
    std::optional<HubMessage> message;
    std::string error;
};

// Decodes `text` both ways and checks they agree; the reader's result.
Decoded bothWays(const std::string& text, const std::string& label) {
    Decoded read, tree;
    // Each decoder writes to its own error string, so neither can see or overwrite what the other
    // reported.
    read.message = decodeHubMessage(text, &read.error);
    tree.message = decodeHubMessageTree(text, &tree.error);
    // The description first, for a readable difference; then exactly (doubles to the bit).
    EXPECT_EQ(describe(read.message, read.error), describe(tree.message, tree.error)) << label;
    // This covers what the description leaves out, such as the contents of the filters. The checks
    // are EXPECT and not ASSERT, so all three report, and because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(read.message == tree.message) << label;
    EXPECT_EQ(read.error, tree.error) << label;
    return read;
}

// What a case is expected to come to, besides the two decoders agreeing: so that each case
// does reach the path it is about.
struct Want {
    int kind;                 // index in HubMessage, -1 when skipped
    // Compared only when a message was decoded; for a skipped one the number in the case is not
    // looked at.
    std::size_t records = 0;  // servers (batch), upserts + removes (delta)
    // Left empty, it means that no note at all is expected, not that any note will do; check()
    // tests that apart.
    std::string note;         // the start of `skipped` (a batch or delta) or of the error
};

// Kinds other than a batch or a delta count as 0, even when their text carried lists. A delta with
// one upsert and the removals [1,2] counts as 3.
std::size_t recordsOf(const HubMessage& m) {
    if (auto* b = std::get_if<hubmsg::Batch>(&m)) return b->servers.size();
    if (auto* d = std::get_if<hubmsg::Delta>(&m)) return d->upsert.size() + d->remove.size();
    return 0;
}

// Brings the two places a complaint can be in down to one string: the error of a skipped message,
// or the `skipped` note of a batch or delta that lost some records. Other decoded kinds have no
// note.
std::string noteOf(const Decoded& d) {
    if (!d.message) return d.error;
    if (auto* b = std::get_if<hubmsg::Batch>(&*d.message)) return b->skipped;
    if (auto* x = std::get_if<hubmsg::Delta>(&*d.message)) return x->skipped;
    return "";
}

// Runs one case of a table: first the agreement of the two decoders, then the kind, the record
// count and the note of the result. Agreement alone would also hold if both refused a text that
// was meant to decode.
void check(const std::string& text, const Want& want, const std::string& label) {
    auto d = bothWays(text, label);
    int kind = d.message ? int(d.message->index()) : -1;
    EXPECT_EQ(kind, want.kind) << label << ": " << d.error;
    if (d.message) {
        EXPECT_EQ(recordsOf(*d.message), want.records) << label;
    }
    std::string note = noteOf(d);
    // Only the beginning is compared, so a case may give as much of the note as it cares about. A
    // note shorter than the wanted start is simply unequal, since substr from 0 takes what there
    // is.
    EXPECT_EQ(note.substr(0, want.note.size()), want.note) << label << "\n  note: " << note;
    // An empty wanted note is a prefix of everything, so the comparison above would accept any
    // note. This one makes an unexpected skipped record or error fail the case.
    if (want.note.empty()) {
        EXPECT_EQ(note, "") << label;
    }
}

// These are positions in the HubMessage variant, compared with index(). Reordering its
// alternatives means changing them, and also the bare 0 (welcome), 3 (progress) and 5 (filters) in
// the first table.
constexpr int kBatch = 1, kDelta = 2, kOther = 7, kSkipped = -1;

// A well-formed record that the tables use both as the plain case and as the good neighbour that
// must survive when the records around it are skipped.
const std::string kFull =
    R"({"id":7,"name":"Surf | 128 tick","map":"surf_mesa","public_address":"127.0.0.7:27015",)"
    R"("server_mod":"Surf","online_players":14,"max_players":32,"bots":4,"location":"de",)"
    R"("region_friendly_name":"Germany","continent":"Europe","latitude":52.52,)"
    R"("longitude":13.405,"status":1,"rank":3})";

// The arguments are pasted in as raw JSON and not checked, so a case can pass a number, a broken
// list or nothing valid at all. "type" comes first here; cases about key order write their whole
// text themselves.
std::string delta(const std::string& upsert, const std::string& remove = "[]") {
    return R"({"type":"delta","upsert":)" + upsert + R"(,"remove":)" + remove + "}";
}
std::string batch(const std::string& servers) {
    return R"({"type":"batch","servers":)" + servers + "}";
}

// Honest messages, and whatever a key order or a duplicate key may change.
TEST(HubDecoders, HonestMessagesAndKeyOrder) {
    struct Case {
        const char* label;
        std::string text;
        Want want;
    };
    // Counts are upserts plus removals: "type after the lists" has one record and one id, so 2.
    // When a list's key comes twice, the last one replaces the earlier: [1] and then [2,3] gives 2
    // records, not 3, and a list followed by null gives 0. A list followed by a number fails the
    // whole message, though the first list was good. Within a record the last duplicate also
    // decides, so "id":"x" and then 5 is kept, while 5 and then "x" is skipped.
    const Case cases[] = {
        {"full record", delta("[" + kFull + "]", "[1,2]"), {kDelta, 3}},
        {"batch", batch("[" + kFull + "," + kFull + "]"), {kBatch, 2}},
        {"empty delta", R"({"type":"delta"})", {kDelta, 0}},
        {"lists null", R"({"type":"delta","upsert":null,"remove":null})", {kDelta, 0}},
        {"type after the lists",
         R"({"upsert":[)" + kFull + R"(],"remove":[4],"type":"delta"})",
         {kDelta, 2}},
        {"keys reversed",
         R"({"type":"batch","servers":[{"rank":null,"status":1,"longitude":1,"latitude":2,)"
         R"("continent":"Asia","region_friendly_name":"","location":"jp","bots":1,)"
         R"("max_players":10,"online_players":3,"server_mod":"","public_address":"a:1",)"
         R"("map":"m","name":"n","id":9}]})",
         {kBatch, 1}},
        {"a list's key later again: the last wins",
         R"({"type":"delta","upsert":[{"id":1}],"upsert":[{"id":2},{"id":3}]})",
         {kDelta, 2}},
        {"a list, then null", R"({"type":"delta","upsert":[{"id":1}],"upsert":null})", {kDelta, 0}},
        {"a number, then a list",
         R"({"type":"delta","upsert":5,"upsert":[{"id":2}]})",
         {kDelta, 1}},
        {"a list, then a number",
         R"({"type":"delta","upsert":[{"id":2}],"upsert":5})",
         {kSkipped, 0, "json: cannot decode number into array field \"upsert\""}},
        {"the type twice", R"({"type":"delta","servers":[{"id":1}],"type":"batch"})", {kBatch, 1}},
        {"another type's list is not read into the message",
         R"({"type":"batch","servers":[{"id":1}],"upsert":[5,{"id":"x"}],"remove":["y"]})",
         {kBatch, 1}},
        {"a list's key nested is not a list",
         R"({"type":"delta","x":{"upsert":[{"id":1}],"remove":[1]}})",
         {kDelta, 0}},
        {"no type", R"({"upsert":[{"id":1}]})", {kOther}},
        {"unknown type", R"({"type":"tick","upsert":[{"id":1}]})", {kOther}},
        {"records in a welcome", R"({"type":"welcome","total":3,"servers":[{"id":1}]})", {0}},
        {"duplicate keys in a record: the last wins over an earlier wrong type",
         delta(R"([{"id":"x","id":5,"name":7,"name":"ok","rank":"r","rank":null}])"),
         {kDelta, 1}},
        {"duplicate keys in a record: a later wrong type fails it",
         delta(R"([{"id":5,"id":"x"},{"id":6}])"),
         {kDelta, 1, "hub delta: skipped 1 of 2 records (first: json: cannot decode string "}},
        {"a later null empties a field",
         delta(R"([{"id":5,"name":"a","name":null}])"),
         {kDelta, 1}},
        {"filters",
         R"({"type":"filter_options","game_modes":[{"id":"Surf","name":"Surf"}],)"
         R"("locations":{"countries":[{"code":"de","name":"Germany","count":2}]}})",
         {5}},
        {"progress", R"({"type":"progress","loaded":2,"total":4,"warming":true})", {3}},
    };
    // A failed expectation does not end the loop, so one run reports every failing case, each
    // under its label.
    for (const auto& c : cases)
        check(c.text, c.want, c.label);
}

// Records from strangers: each bad one is skipped alone, with the reference's count and first
// error; everything else of a record takes its zero value, is cut, clamped or repaired.
TEST(HubDecoders, HostileRecords) {
    // The two texts test cutting in different ways: 1000 one-byte letters, and 300 accented
    // letters that take two bytes each in UTF-8, where a cut made by bytes could fall inside a
    // character.
    const std::string longName(1000, 'W');
    std::string accents;
    for (int i = 0; i < 300; ++i)
        accents += "\u00e9";
    struct Case {
        const char* label;
        std::string text;
        Want want;
    };
    const Case cases[] = {
        {"missing and null fields",
         delta(R"([{},{"id":null,"name":null,"latitude":null}])"),
         {kDelta, 2}},
        {"a null element is a record of zero values", batch("[null," + kFull + "]"), {kBatch, 2}},
        {"elements that are not records",
         batch(R"([1,"s",true,false,[{"id":1}],2.5,)" + kFull + "]"),
         {kBatch, 1,
          "hub batch: skipped 6 of 7 records (first: json: cannot decode number into a "
          "record)"}},
        {"unknown keys with any value inside",
         delta(R"([{"id":1,"extra":{"a":[1,{"b":[]}],"id":"no"},"list":[[[]]],"x":null,)"
               R"("":"","ID":"caps"}])"),
         {kDelta, 1}},
        {"wrong types, each field",
         batch(R"([{"id":1.5},{"id":true},{"name":1},{"map":[]},{"public_address":{}},)"
               R"({"server_mod":false},{"online_players":"3"},{"max_players":1.0},)"
               R"({"bots":[1]},{"status":"1"},{"location":2},{"region_friendly_name":{}},)"
               R"({"rank":2.5},{"continent":7},{"latitude":"52"},{"longitude":[]},{"id":8}])"),
         {kBatch, 1,
          "hub batch: skipped 16 of 17 records (first: json: cannot decode number into "
          "integer field \"id\")"}},
        {"the first wrong field in reading order names the error",
         batch(R"([{"longitude":"x","name":5}])"),
         {kBatch, 0,
          "hub batch: skipped 1 of 1 records (first: json: cannot decode number into "
          "string field \"name\")"}},
        {"integers past 64 bits",
         delta(
             R"([{"id":9223372036854775807},{"id":9223372036854775808},)"
             R"({"rank":18446744073709551615},{"id":18446744073709551616},{"id":-9223372036854775808}])"),
         {kDelta, 2,
          "hub delta: skipped 3 of 5 records (first: json: number 9223372036854775808 "
          "overflows integer field \"id\")"}},
        {"numbers beyond a double",
         delta(R"([{"id":1e400},{"name":-1e999},{"latitude":1e400},{"id":2,"x":1e400},1e400,)"
               R"({"id":3}])"),
         {kDelta, 2,
          "hub delta: skipped 4 of 6 records (first: json: number 1e400 out of range "
          "for field \"id\")"}},
        {"the stand-in's own shape, written by the hub",
         batch(R"([{"\u0001number out of range":"7"},{"\u0001number out of range":5},)"
               R"({"\u0001number out of range":"8","id":1},)"
               R"({"\u0001number out of range":5,"\u0001number out of range":"9"},)"
               R"({"\u0001number out of range":"9","\u0001number out of range":{}},)"
               R"({"name":{"\u0001number out of range":"10"}},)"
               R"({"name":{"\u0001number out of range":"10","a":1}},)"
               R"({"name":{"\u0001number out of range":["10"]}}])"),
         {kBatch, 3,
          "hub batch: skipped 5 of 8 records (first: json: number 7 out of range for "
          "field \"server\")"}},
        {"long and broken text",
         batch(R"([{"id":1,"name":")" + longName + R"(","map":")" + accents +
               R"("},{"id":2,"name":"cut \ud83d","map":"pair \ud83d\ude00 \udc00"},)" +
               "{\"id\":3,\"name\":\"raw \xff\xc3 end\",\"na\xffme\":\"x\"}]"),
         {kBatch, 3}},
        {"counts clamped",
         delta(R"([{"online_players":-5,"max_players":5000,"bots":1000},{"bots":1001}])"),
         {kDelta, 2}},
        {"region name or code",
         delta(
             R"([{"location":"se","region_friendly_name":""},{"location":"se"},)"
             R"({"region_friendly_name":"Nordics"},{"location":"","region_friendly_name":null}])"),
         {kDelta, 4}},
        {"coordinates and rank as integers and floats",
         delta(R"([{"latitude":52,"longitude":-0.0,"rank":0},{"latitude":1e-320,"rank":-1}])"),
         {kDelta, 2}},
        {"removal ids",
         delta("[]", R"([1,-2,0,9223372036854775807,9223372036854775808,18446744073709551616,)"
                     R"(1e400,1.5,"3",null,true,{},{"\u0001number out of range":"12"},[4],)"
                     R"(-9223372036854775808])"),
         {kDelta, 5,
          "hub delta: skipped 10 of 15 records (first: json: number 9223372036854775808 "
          "overflows integer field \"remove\")"}},
        {"the first error is the upserts' though the removals come first",
         R"({"type":"delta","remove":["a"],"upsert":[{"id":"b"}]})",
         {kDelta, 0,
          "hub delta: skipped 2 of 2 records (first: json: cannot decode string into "
          "integer field \"id\")"}},
    };
    for (const auto& c : cases)
        check(c.text, c.want, c.label);
}

// What fails a message as a whole fails it with the reference's error, wherever in the text it
// is: a syntax error after every record, a limit passed inside a record, the message's own
// fields of the wrong type.
TEST(HubDecoders, WholeMessageFailures) {
    // 301 records with the closing bracket left off; each case adds it. The length puts the syntax
    // error after many good records, none of which may come through.
    const std::string many = "[" + repeat(kFull + ",", 300) + kFull;
    struct Case {
        const char* label;
        std::string text;
        Want want;
    };
    // The limits are tested on both sides. Depth: message, list and record are levels 1 to 3, so
    // 13 more brackets reach 16 and pass, while 14 reach 17 and fail. Elements: 99,999 nulls with
    // a comma and one without make 100,000, which pass; one more fails. Members are counted as
    // written, so 100,000 repeats of "a" plus "id" are too many although only two keys differ.
    // Cutting two characters off a delta removes "]}" and leaves the removals open. When a limit
    // is passed before the broken character, the limit is the error.
    const Case cases[] = {
        {"empty", "", {kSkipped, 0, "json: syntax error"}},
        {"cut after the records",
         delta(many + "]").substr(0, delta(many + "]").size() - 2),
         {kSkipped, 0, "json: syntax error"}},
        {"garbage after the message",
         delta(many + "]") + " x",
         {kSkipped, 0, "json: syntax error"}},
        {"a syntax error inside a record",
         delta(R"([{"id":1,"name":"a" "map":"b"}])"),
         {kSkipped, 0, "json: syntax error"}},
        {"a number the parser refuses",
         delta(R"([{"id":01}])"),
         {kSkipped, 0, "json: syntax error"}},
        {"not an object", "[1,2]", {kSkipped, 0, "json: a message that is array"}},
        {"a string", R"("delta")", {kSkipped, 0, "json: a message that is string"}},
        {"null", "null", {kSkipped, 0, "json: a message that is null"}},
        {"a number beyond a double is the stand-in object", "1e400", {kOther}},
        {"a type that is a number",
         R"({"upsert":[],"type":7})",
         {kSkipped, 0, "json: a type that is not text"}},
        {"a type beyond a double",
         R"({"type":1e400})",
         {kSkipped, 0, "json: a type that is not text"}},
        {"upsert not a list", delta("5"), {kSkipped, 0, "json: cannot decode number into array"}},
        {"upsert an object", delta("{}"), {kSkipped, 0, "json: cannot decode object into array"}},
        {"upsert beyond a double",
         delta("1e400"),
         {kSkipped, 0, "json: number 1e400 out of range for field \"upsert\""}},
        {"remove not a list after a good upsert",
         delta("[" + kFull + "]", "\"1\""),
         {kSkipped, 0, "json: cannot decode string into array field \"remove\""}},
        {"servers not a list", batch("true"), {kSkipped, 0, "json: cannot decode boolean into"}},
        {"a welcome's own field",
         R"({"type":"welcome","total":"3","servers":[]})",
         {kSkipped, 0, "json: cannot decode string into integer field \"total\""}},
        {"nested too deep inside a record",
         delta("[{\"id\":1,\"x\":" + repeat("[", 14) + repeat("]", 14) + "}]"),
         {kSkipped, 0, "json: nested deeper than 16 levels"}},
        {"as deep as allowed inside a record",
         delta("[{\"id\":1,\"x\":" + repeat("[", 13) + repeat("]", 13) + "}]"),
         {kDelta, 1}},
        {"too many elements in a list",
         delta("[" + repeat("null,", 100'000) + "null]"),
         {kSkipped, 0, "json: more than 100000 elements in one array or object"}},
        {"as many elements as allowed",
         delta("[" + repeat("null,", 99'999) + "null]"),
         {kDelta, 100'000}},
        {"too many members in a record",
         delta("[{" + repeat("\"a\":0,", 100'000) + "\"id\":1}]"),
         {kSkipped, 0, "json: more than 100000 elements in one array or object"}},
        {"a limit passed before a syntax error",
         delta("[" + repeat("0,", 100'001) + "x"),
         {kSkipped, 0, "json: more than 100000 elements in one array or object"}},
    };
    for (const auto& c : cases)
        check(c.text, c.want, c.label);
}

TEST(HubDecoders, MoreValuesThanAMessageMayHold) {
    // 26 lists of 100,000 zeros inside the removals: every list within its limit, the message
    // past its 2,500,000 values.
    std::string lists = repeat("[" + repeat("0,", 99'999) + "0],", 25) + "[0]";
    // The sum is 25 lists of 99,999 + 1 = 100,000 zeros, which makes 2,500,000, and a last list
    // with a single zero that takes the total one past the limit. No single list is too long, so
    // only the count over the whole message can refuse it.
    check(delta("[]", "[" + lists + "]"), {kSkipped, 0, "json: more than 2500000 values"},
          "2,500,001 zeros in lists within their limit");
}

// Messages made at random from the pieces a hostile hub has: records with every key, unknown
// keys and the stand-in's, values of every type where each field should be, duplicate keys,
// nesting, numbers past 64 bits and past a double, broken text; lists of every kind where the
// lists should be; and some cut short or with a byte changed.
class MessageMaker {
  public:
    // One seed gives the same messages on each run of the same build. Another standard library or
    // compiler may give others, since the distribution's algorithm and the order in which
    // arguments are evaluated are not fixed by the language.
    explicit MessageMaker(unsigned seed) : rng_(seed) {}

    // Builds up to five members drawn independently, so keys can repeat or be missing, then in
    // half the cases adds a usable type, and last damages the text in 3 of 12 cases. Most results
    // stay valid JSON and so get past the parser to the record code.
    std::string message() {
        // Ready JSON fragments, so the strings carry their own quotes. "delta" is listed twice to
        // be drawn twice as often. The count is repeated in pick(7) below and must change with the
        // list.
        static const char* kTypes[] = {"\"delta\"", "\"batch\"", "\"welcome\"", "null",
                                       "7",         "\"x\"",     "\"delta\""};
        std::vector<std::string> members;
        int n = pick(6);
        for (int i = 0; i < n; ++i) {
            switch (pick(6)) {
                case 0:
                    members.push_back("\"type\":" + std::string(kTypes[pick(7)]));
                    break;
                case 1:
                    members.push_back("\"upsert\":" + list(false));
                    break;
                case 2:
                    members.push_back("\"servers\":" + list(false));
                    break;
                case 3:
                    members.push_back("\"remove\":" + list(true));
                    break;
                case 4:
                    members.push_back("\"total\":" + value(2));
                    break;
                default:
                    members.push_back(key() + ":" + value(2));
                    break;
            }
        }
        // The position may be anything from before the first member to after the last, so the
        // lists are met both before and after their type is known. It may also join a type drawn
        // above and make a duplicate key.
        if (pick(2))
            members.insert(members.begin() + pick(int(members.size()) + 1),
                           "\"type\":" + std::string(pick(2) ? "\"delta\"" : "\"batch\""));
        std::string text = "{" + join(members) + "}";
        switch (pick(12)) {
            case 0:
                // The new length runs from 0 to the full size, so the result can be an empty text
                // as well as one left whole.
                text.resize(pick(int(text.size()) + 1));
                break;
            case 1:
                // The text has at least the two braces, so there is always a byte to change. Any
                // value can come, including a zero byte or the one already there.
                text[pick(int(text.size()))] = char(pick(256));
                break;
            case 2:
                // A trailing space leaves the message valid, while an extra brace is garbage after
                // its end; both sides of that rule get drawn.
                text += pick(2) ? " " : "}";
                break;
            default:
                break;
        }
        return text;
    }

  private:
    // Gives 0 to n - 1. n must be at least 1, since the distribution needs a range that is not
    // empty; callers whose size may be 0 pass size + 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    static std::string join(const std::vector<std::string>& parts) {
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i)
            out += (i ? "," : "") + parts[i];
        return out;
    }

    std::string key() {
        static const char* kKeys[] = {"id",
                                      "name",
                                      "map",
                                      "public_address",
                                      "server_mod",
                                      "online_players",
                                      "max_players",
                                      "bots",
                                      "status",
                                      "location",
                                      "region_friendly_name",
                                      "rank",
                                      "continent",
                                      "latitude",
                                      "longitude",
                                      "distance_km",
                                      "extra",
                                      "\\u0001number out of range",
                                      "na\\u00ffme",
                                      ""};
        return "\"" + std::string(kKeys[pick(20)]) + "\"";
    }

    std::string text() {
        // Some of these are lone halves of a surrogate pair written as escapes, one is a proper
        // pair, and one holds raw bytes that are not valid UTF-8. The pick(9) below must match
        // their number.
        static const char* kTexts[] = {"",
                                       "de",
                                       "Surf & Bhop",
                                       "cut \\ud83d",
                                       "\\udc00x",
                                       "pair \\ud83d\\ude00",
                                       "raw \xff\xc3 end",
                                       "\\u00e9\\u00e9",
                                       "quote \\\" and \\\\ backslash"};
        std::string t = kTexts[pick(9)];
        // One text in eight gets a tail of 130 or 300 letters, added after the piece above, so
        // broken characters also occur in long texts.
        if (pick(8) == 0) t += std::string(pick(2) ? 300 : 130, pick(2) ? 'W' : 'e');
        return "\"" + t + "\"";
    }

    std::string number() {
        // Chosen around the edges: the largest signed 64-bit integer and one more, the largest
        // unsigned one and one more, the smallest signed one, values too large for a double, and
        // 1e-320, which a double holds only with reduced precision. 3e2 is a whole number not
        // written as an integer.
        static const char* kNumbers[] = {"0",
                                         "1",
                                         "-1",
                                         "14",
                                         "1001",
                                         "-5",
                                         "2.5",
                                         "-0.0",
                                         "1e400",
                                         "-1e999",
                                         "9223372036854775807",
                                         "9223372036854775808",
                                         "18446744073709551615",
                                         "18446744073709551616",
                                         "-9223372036854775808",
                                         "52.52",
                                         "1e-320",
                                         "3e2"};
        return kNumbers[pick(18)];
    }

    // `depth` is how many levels of arrays and objects may still open. At 0 only the first six
    // cases can be drawn, all of them scalars, and each nested call passes a smaller depth, so the
    // recursion ends.
    std::string value(int depth) {
        switch (pick(depth > 0 ? 9 : 6)) {
            case 0:
            case 1:
                return number();
            case 2:
            case 3:
                return text();
            case 4:
                return pick(2) ? "true" : "null";
            case 5:
                return "null";
            case 6: {
                std::vector<std::string> items;
                for (int i = pick(4); i > 0; --i)
                    items.push_back(value(depth - 1));
                return "[" + join(items) + "]";
            }
            case 7:
                if (pick(2))  // the stand-in's shape, and its near misses
                    return "{\"\\u0001number out of range\":" + (pick(3) ? text() : value(0)) +
                           (pick(3) ? "" : "," + key() + ":" + value(0)) + "}";
                [[fallthrough]];
            default: {
                std::vector<std::string> members;
                for (int i = pick(4); i > 0; --i)
                    members.push_back(key() + ":" + value(depth - 1));
                return "{" + join(members) + "}";
            }
        }
    }

    // A record's value for a key: mostly of the right kind.
    std::string field(const std::string& key) {
        // One field in six takes a value of any type, nested ones included, so wrong types turn up
        // under every key.
        if (pick(6) == 0) return value(2);
        // The names are compared with their quotes, because key() returns them as they stand in
        // the JSON.
        if (key == "\"name\"" || key == "\"map\"" || key == "\"location\"" ||
            key == "\"continent\"" || key == "\"public_address\"")
            return text();
        return number();
    }

    // Up to nine members with keys drawn independently, so duplicates are common. No members at
    // all gives {}, which is still a record, with zero values.
    std::string record() {
        std::vector<std::string> members;
        for (int i = pick(10); i > 0; --i) {
            std::string k = key();
            members.push_back(k + ":" + field(k));
        }
        return "{" + join(members) + "}";
    }

    // `ids` chooses what the list mostly holds, numbers for removals and records otherwise. One
    // time in ten the result may not be a list at all, and one item in five is any value, so both
    // the whole-message errors and the skipping of single elements are reached.
    std::string list(bool ids) {
        if (pick(10) == 0) return value(2);
        std::vector<std::string> items;
        for (int i = pick(6); i > 0; --i)
            items.push_back(pick(5) == 0 ? value(2) : ids ? number() : record());
        return "[" + join(items) + "]";
    }

    std::mt19937 rng_;
};

TEST(HubDecoders, RandomHostileMessages) {
    MessageMaker maker(20261218);
    int decoded = 0, withRecords = 0, skippedSome = 0;
    // Stops at the first message on which the decoders differ; without HasFailure() one fault
    // could print thousands of reports.
    for (int i = 0; i < 20'000 && !HasFailure(); ++i) {
        std::string text = maker.message();
        // The message is its own label, so a failure prints the very text needed to repeat it as a
        // case in a table.
        auto d = bothWays(text, text);
        decoded += d.message.has_value();
        if (d.message) {
            withRecords += recordsOf(*d.message) > 0;
            // Only decoded messages get here, so a note that is not empty means a batch or delta
            // that was kept while some of its records were skipped.
            skippedSome += !noteOf(d).empty();
        }
    }
    // The maker reaches every path: messages that decode, with records, with skipped ones.
    EXPECT_GT(decoded, 5'000);
    // Lower bounds and not exact counts, as the draws may differ between builds. Without them a
    // change to the maker that left nearly every text refused would still pass, with the two
    // decoders agreeing on errors alone.
    EXPECT_GT(withRecords, 1'500);
    EXPECT_GT(skippedSome, 2'000);
}

}  // namespace
}  // namespace kv
