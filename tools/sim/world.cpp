/*
 * Generates a repeatable population of game servers from a seed and changes it tick by tick. The
 * constructor makes the records, applies pinned addresses, assigns ranks, serialises the records
 * and publishes them as a view. tick() copies only the records it edits, builds a new view and
 * swaps it in under mu_, so holders of an older view keep reading it undisturbed. A view builds
 * its larger messages on first request and caches them under cacheMu_. Records carry ready JSON
 * text, so serialise() has to run after the last change to a record and before it is published.
 */
#include "world.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "catalog.h"
#include "rng.h"

namespace kvsim {

namespace {

double round1(double v) {
    return std::round(v * 10.0) / 10.0;
}

// Coordinates keep four decimals; a value that would round to exactly 0 is nudged off it,
// because the client treats 0 as "unknown".
double coord(double v) {
    // A small negative value such as -0.00002 rounds to -0.0, which compares equal to 0.0 and so
    // also becomes 0.0001.
    double r = std::round(v * 10000.0) / 10000.0;
    return r == 0.0 ? 0.0001 : r;
}

std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// One entry of a catalogue list, each as likely as its weight.
template <class T>
const T& pickWeighted(Rng& rng, const std::vector<T>& list) {
    int total = 0;
    for (const auto& e : list)
        total += e.weight;
    // With weights 3 and 1 the total is 4: draws 0 to 2 take the first entry, and a draw of 3
    // fails 3 < 3, drops to 0 and takes the second.
    auto r = static_cast<int>(rng.below(static_cast<std::uint64_t>(total)));
    for (const auto& e : list) {
        if (r < e.weight) return e;
        r -= e.weight;
    }
    return list.front();
}

const ModeInfo& modeNamed(const std::string& name) {
    for (const auto& m : modes())
        if (m.name == name) return m;
    // An unknown name falls back to the first mode, so the mode list must not be empty.
    return modes().front();
}

// Popular maps come first in a pool and are picked more often.
const std::string& pickMap(Rng& rng, const ModeInfo& m) {
    std::size_t i = rng.below(m.maps.size());
    // Halving folds the index into the front of the pool: of ten maps, index 9 becomes 4, so maps
    // 5 to 9 come only from draws that are not halved.
    if (rng.chance(0.5)) i = i / 2;
    return m.maps[i];
}

std::string serverName(Rng& rng, std::int64_t id, const CountryInfo& c, const ModeInfo& m) {
    // Tied to the id instead of a draw, so ids 3, 40, 77 and so on get a hostile name in whatever
    // world contains them. These names skip the country and mode parts.
    if (id % 37 == 3) {
        std::string n = rng.pick(hostileNames());
        if (rng.chance(0.5)) n += " #" + std::to_string(rng.range(1, 9));
        return n;
    }
    std::string n;
    if (rng.chance(0.6)) n += "[" + upper(c.code) + "] ";
    n += rng.pick(communityNames());
    n += " | " + m.name;
    if (rng.chance(0.7)) n += " #" + std::to_string(rng.range(1, 12));
    if (rng.chance(0.45)) n += " | " + rng.pick(nameExtras());
    if (id % 29 == 5) {
        // Long names: communities stuff every selling point into the title.
        while (n.size() < 140)
            n += " | " + rng.pick(nameExtras());
    }
    return n;
}

// Under an hour the form is minutes and seconds, so 125 gives 02:05. From an hour on, 3725 gives
// 1:02:05, while 3703 is a multiple of 23 and gives 1h 01m, with the seconds dropped.
std::string timeText(std::int64_t seconds) {
    char buf[32];
    long long total = seconds, h = total / 3600, m = total / 60 % 60, sec = total % 60;
    if (total < 3600)
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", total / 60, sec);
    else if (seconds % 23 == 0)
        // Now and then a server writes its own odd form, which a reader must survive.
        std::snprintf(buf, sizeof buf, "%lldh %02lldm", h, m);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, sec);
    return buf;
}

void writeOptionalDouble(kv::JsonWriter& w, const std::optional<double>& v) {
    if (v)
        w.value(*v);
    else
        w.null();
}

void writeOptionalInt(kv::JsonWriter& w, const std::optional<std::int64_t>& v) {
    if (v)
        w.value(*v);
    else
        w.null();
}

}  // namespace

// Great-circle distance by the haversine formula, with inputs in degrees and 6371 km as the
// Earth's radius. One degree of longitude along the equator comes to about 111.2 km.
double haversineKm(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRad = 3.141592653589793 / 180.0;
    double p1 = lat1 * kRad, p2 = lat2 * kRad;
    double dp = (lat2 - lat1) * kRad, dl = (lon2 - lon1) * kRad;
    double h = std::sin(dp / 2) * std::sin(dp / 2) +
               std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    return 6371.0 * 2.0 * std::atan2(std::sqrt(h), std::sqrt(1.0 - h));
}

// ---- records ----

namespace {

// The keys every record of a server begins with, in wire order.
void writeHead(kv::JsonWriter& w, const ServerRec& s) {
    // Expects an object already open and leaves it open, so that each caller can add its own
    // fields after these.
    w.field("id", s.id)
        .field("name", s.name)
        .field("map", s.map)
        .field("public_address", s.address)
        .field("server_mod", s.mod)
        .field("online_players", s.online)
        .field("max_players", s.maxPlayers)
        .field("bots", s.bots);
}

}  // namespace

// With nullOptionals set, distance and rank are written as null even when the record has them; the
// keys themselves stay in place.
std::string restRecordJson(const ServerRec& s, bool nullOptionals) {
    kv::JsonWriter w(256 + s.name.size());
    w.beginObject();
    writeHead(w, s);
    w.field("location", s.location).field("region_friendly_name", s.regionName);
    w.key("distance_km");
    writeOptionalDouble(w, nullOptionals ? std::nullopt : s.distanceKm);
    w.field("status", s.status);
    w.key("rank");
    writeOptionalInt(w, nullOptionals ? std::nullopt : s.rank);
    w.endObject();
    return w.take();
}

// Refreshes both stored texts from the current fields. List bodies, batches and deltas copy these
// strings as they are, so a field changed afterwards would not reach clients. The hub form carries
// coordinates and continent where the REST form has distance_km.
void ServerRec::serialise() {
    restJson = restRecordJson(*this, false);
    kv::JsonWriter w(300 + name.size());
    w.beginObject();
    writeHead(w, *this);
    w.field("location", location)
        .field("region_friendly_name", regionName)
        .field("continent", continent)
        .field("latitude", lat)
        .field("longitude", lon)
        .field("status", status);
    w.key("rank");
    writeOptionalInt(w, rank);
    w.endObject();
    hubJson = w.take();
}

std::string detailJson(const ServerRec& s) {
    kv::JsonWriter w(256);
    w.beginObject();
    writeHead(w, s);
    w.field("status", s.status).endObject();
    return w.take();
}

std::vector<Player> playersOf(const ServerRec& s, std::uint64_t seed) {
    std::vector<Player> out;
    if (s.status != 1) return out;
    std::int64_t humans = std::max<std::int64_t>(0, s.online - s.bots);
    // The generator depends on the world seed, the id and the revision, so repeated requests get
    // the same players until an edit raises the revision.
    Rng rng(mixSeed(mixSeed(seed, static_cast<std::uint64_t>(s.id)), s.revision));
    out.reserve(static_cast<std::size_t>(humans));
    for (std::int64_t i = 0; i < humans; ++i) {
        Player p;
        p.name = rng.pick(playerNames());
        if (rng.chance(0.4)) p.name += std::to_string(rng.range(1, 999));
        std::int64_t seconds = rng.range(20, 3 * 3600);
        // Longer play brings a higher score: 900 seconds give 10 plus a draw from -5 to 20. The
        // lower bound matters for short sessions, where 20 seconds give 0 and the draw could make
        // it negative.
        p.score = std::max<std::int64_t>(0, seconds / 90 + rng.range(-5, 20));
        p.time = timeText(seconds);
        p.seconds = seconds;
        out.push_back(std::move(p));
    }
    // Equal scores keep the order in which they were drawn, so the list stays the same from one
    // request to the next.
    std::stable_sort(out.begin(), out.end(),
                     [](const Player& a, const Player& b) { return a.score > b.score; });
    return out;
}

// total_players is the length of the generated list, so it leaves out bots and is zero for a
// server whose status is not 1.
std::string playersJson(const ServerRec& s, std::uint64_t seed, std::string_view error) {
    auto players = playersOf(s, seed);
    kv::JsonWriter w(64 + players.size() * 64);
    w.beginObject()
        .field("server_id", s.id)
        .field("total_players", static_cast<std::int64_t>(players.size()));
    w.key("players").beginArray();
    for (const auto& p : players)
        w.beginObject()
            .field("name", p.name)
            .field("score", p.score)
            .field("time", p.time)
            .endObject();
    w.endArray();
    w.field("type", "live").field("cache", false).field("error", error).endObject();
    return w.take();
}

const std::string& gameModesJson() {
    // Built on the first call and kept for the rest of the program. Initialisation of a local
    // static is thread-safe, so callers need no lock.
    static const std::string body = [] {
        kv::JsonWriter w;
        w.beginArray();
        for (const auto& m : modes())
            w.beginObject().field("id", m.name).field("name", m.name).endObject();
        w.endArray();
        return w.take();
    }();
    return body;
}

// ---- view ----

WorldView::WorldView(std::uint64_t version, std::vector<RecPtr> servers)
    : version_(version), servers_(std::move(servers)) {}

// The binary search relies on ascending ids. The constructor creates records in id order, and
// tick() keeps that order and appends new ids at the end.
RecPtr WorldView::byId(std::int64_t id) const {
    auto it = std::lower_bound(servers_.begin(), servers_.end(), id,
                               [](const RecPtr& r, std::int64_t v) { return r->id < v; });
    if (it == servers_.end() || (*it)->id != id) return nullptr;
    return *it;
}

RecPtr WorldView::byAddress(std::string_view address) const {
    std::lock_guard lock(cacheMu_);
    // The index is built on the first lookup and maps an address to a position, which stays valid
    // because the view's list does not change. If an address occurred twice, emplace would keep
    // the first.
    if (!addressIndex_) {
        addressIndex_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        addressIndex_->reserve(servers_.size());
        for (std::size_t i = 0; i < servers_.size(); ++i)
            addressIndex_->emplace(servers_[i]->address, i);
    }
    auto it = addressIndex_->find(std::string(address));
    return it == addressIndex_->end() ? nullptr : servers_[it->second];
}

// Takes no lock itself: listBody() and listBodyWith() call it with cacheMu_ held. The size
// estimate is two brackets plus one comma for each record.
const std::string& WorldView::serversArray() const {
    if (!serversArray_) {
        std::size_t size = 2;
        for (const auto& s : servers_)
            size += s->restJson.size() + 1;
        auto a = std::make_shared<std::string>();
        a->reserve(size);
        a->push_back('[');
        for (std::size_t i = 0; i < servers_.size(); ++i) {
            if (i) a->push_back(',');
            a->append(servers_[i]->restJson);
        }
        a->push_back(']');
        serversArray_ = std::move(a);
    }
    return *serversArray_;
}

// The caller shares ownership of the body, so a response still being sent keeps its text after a
// tick has replaced the view.
std::shared_ptr<const std::string> WorldView::listBody() const {
    std::lock_guard lock(cacheMu_);
    if (!listBody_) {
        const std::string& arr = serversArray();
        auto b = std::make_shared<std::string>();
        b->reserve(arr.size() + 48);
        b->append("{\"servers\":").append(arr).append(",\"error\":false,\"message\":\"\"}");
        listBody_ = std::move(b);
    }
    return listBody_;
}

std::string WorldView::listBodyWith(bool nullOptionals, bool error,
                                    std::string_view message) const {
    std::string out = "{\"servers\":";
    // Records with nulled fields have no stored text, so they are rendered anew on each call. That
    // path reads only the fixed records and needs no lock; the other one fills a shared cache and
    // does.
    if (nullOptionals) {
        out.push_back('[');
        for (std::size_t i = 0; i < servers_.size(); ++i) {
            if (i) out.push_back(',');
            out.append(restRecordJson(*servers_[i], true));
        }
        out.push_back(']');
    } else {
        std::lock_guard lock(cacheMu_);
        out.append(serversArray());
    }
    out.append(",\"error\":").append(error ? "true" : "false").append(",\"message\":");
    kv::JsonWriter::appendString(out, message);
    out.push_back('}');
    return out;
}

const std::vector<std::string>& WorldView::countryCodes() const {
    std::lock_guard lock(cacheMu_);
    if (!countryCodes_) {
        // Codes are few: a short vector beats a tree of 50,000 inserts.
        std::vector<std::string> codes;
        for (const auto& s : servers_)
            if (std::find(codes.begin(), codes.end(), s->location) == codes.end())
                codes.push_back(s->location);
        // Sorting gives equal sets of countries equal vectors, which lets tick() compare two views
        // with a plain !=.
        std::sort(codes.begin(), codes.end());
        countryCodes_ = std::make_unique<const std::vector<std::string>>(std::move(codes));
    }
    return *countryCodes_;
}

// Fills a writer that may already hold part of a message. It does not lock; locationsBody() and
// filterOptionsMessage() hold cacheMu_ around the call.
void WorldView::writeLocations(kv::JsonWriter& w) const {
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& s : servers_)
        ++counts[s->location];
    // Most servers first, as a directory would list them.
    std::vector<const CountryInfo*> present;
    for (const auto& c : countries())
        if (counts.count(c.code)) present.push_back(&c);
    // Countries with the same count keep their catalogue order, so the output does not depend on
    // how the hash map is laid out.
    std::stable_sort(present.begin(), present.end(),
                     [&](const CountryInfo* a, const CountryInfo* b) {
                         return counts[a->code] > counts[b->code];
                     });
    auto country = [&](const CountryInfo* c) {
        w.beginObject()
            .field("code", c->code)
            .field("name", c->name)
            .field("count", counts[c->code])
            .endObject();
    };
    w.beginObject();
    w.key("countries").beginArray();
    for (const auto* c : present)
        country(c);
    w.endArray();
    // Regions follow the order of regions(), and one is kept only if a present country belongs to
    // it. The break stops at the first match, so a region with several countries is entered once.
    std::vector<std::string> used;
    for (const auto& r : regions())
        for (const auto* c : present)
            if (c->region == r) {
                used.push_back(r);
                break;
            }
    w.key("regions").beginArray();
    for (const auto& r : used)
        w.value(r);
    w.endArray();
    w.key("countriesByRegion").beginObject();
    for (const auto& r : used) {
        w.key(r).beginArray();
        for (const auto* c : present)
            if (c->region == r) country(c);
        w.endArray();
    }
    w.endObject();
    w.endObject();
}

std::shared_ptr<const std::string> WorldView::locationsBody() const {
    std::lock_guard lock(cacheMu_);
    if (!locations_) {
        kv::JsonWriter w(8192);
        writeLocations(w);
        locations_ = std::make_shared<const std::string>(w.take());
    }
    return locations_;
}

std::shared_ptr<const std::string> WorldView::filterOptionsMessage() const {
    std::lock_guard lock(cacheMu_);
    if (!filterOptions_) {
        kv::JsonWriter w(8192);
        w.beginObject().field("type", "filter_options");
        // The mode list is already JSON text, so it goes in raw; written as a value it would
        // become a quoted string.
        w.key("game_modes").raw(gameModesJson());
        w.key("locations");
        writeLocations(w);
        w.endObject();
        filterOptions_ = std::make_shared<const std::string>(w.take());
    }
    return filterOptions_;
}

std::shared_ptr<const std::vector<std::string>> WorldView::batches(std::size_t size) const {
    // A size of 0 would leave the loop below stuck at index 0, so it is raised to 1. With 250
    // servers and a size of 100 the messages hold 100, 100 and 50 records; an empty view gives no
    // messages.
    size = std::max<std::size_t>(1, size);
    std::lock_guard lock(cacheMu_);
    for (const auto& [s, b] : batches_)
        if (s == size) return b;
    auto out = std::make_shared<std::vector<std::string>>();
    for (std::size_t i = 0; i < servers_.size(); i += size) {
        std::size_t end = std::min(servers_.size(), i + size);
        std::string m = "{\"type\":\"batch\",\"servers\":[";
        for (std::size_t j = i; j < end; ++j) {
            if (j > i) m.push_back(',');
            m.append(servers_[j]->hubJson);
        }
        m.append("]}");
        out->push_back(std::move(m));
    }
    // Sessions rarely ask for more than a couple of sizes; keep the cache from growing anyway.
    if (batches_.size() >= 4) batches_.erase(batches_.begin());
    // When four sizes are cached, the one added first has just been dropped. Sessions still using
    // it share ownership, so their messages stay valid.
    batches_.emplace_back(size, out);
    return out;
}

// ---- world ----

std::optional<double> World::distanceTo(double lat, double lon, Rng& rng) const {
    // Some directory entries have no distance (the service could not place them).
    if (rng.chance(0.05)) return std::nullopt;
    return round1(haversineKm(config_.geoLat, config_.geoLon, lat, lon));
}

std::string World::nextAddress() {
    // Eight ports per host, hosts spread over 127.20.0.0 and up: never 127.0.0.1, so never the
    // simulator's own listening address.
    std::uint64_t a = nextAddress_++;
    std::uint64_t h = a / 8;
    unsigned port = 27015 + static_cast<unsigned>(a % 8);
    unsigned o2 = 20 + static_cast<unsigned>(h / (254 * 254));
    unsigned o3 = static_cast<unsigned>(h / 254 % 254) + 1;
    unsigned o4 = static_cast<unsigned>(h % 254) + 1;
    return "127." + std::to_string(o2) + "." + std::to_string(o3) + "." + std::to_string(o4) + ":" +
           std::to_string(port);
}

void World::fillPlayers(Rng& rng, ServerRec& s, bool online) {
    if (!online) {
        s.online = s.bots = 0;
        return;
    }
    const ModeInfo& m = modeNamed(s.mod);
    std::int64_t max = s.maxPlayers;
    double r = rng.unit();
    // For 20 slots the ranges are none, 1 to 5, 5 to 15 and 15 to 20. The inner max keeps the
    // lower range valid when a quarter of the slots rounds down to 0.
    std::int64_t humans = r < 0.35  ? 0
                          : r < 0.6 ? rng.range(1, std::max<std::int64_t>(1, max / 4))
                          : r < 0.9 ? rng.range(max / 4, max * 3 / 4)
                                    : rng.range(max * 3 / 4, max);
    std::int64_t bots = 0;
    // Bots take only slots that people left free, so online, which counts both, cannot exceed
    // maxPlayers.
    if (humans < max && rng.chance(m.botShare)) bots = rng.range(1, max - humans);
    s.online = humans + bots;
    s.bots = bots;
}

// The values come from one generator in sequence, so adding or reordering a draw changes
// everything that follows for the same seed. The result has no rank and no JSON text yet; the
// callers set the rank where wanted and then call serialise().
std::shared_ptr<ServerRec> World::makeServer(Rng& rng, std::int64_t id) {
    auto s = std::make_shared<ServerRec>();
    const CountryInfo& c = pickWeighted(rng, countries());
    const ModeInfo& m = pickWeighted(rng, modes());
    s->id = id;
    s->mod = m.name;
    s->map = pickMap(rng, m);
    s->name = serverName(rng, id, c, m);
    s->address = nextAddress();
    s->maxPlayers = rng.range(m.minSlots, m.maxSlots);
    // Clearing the lowest bit makes larger slot counts even: 33 becomes 32, while 19 stays as it
    // is.
    if (s->maxPlayers > 20) s->maxPlayers &= ~std::int64_t{1};
    double st = rng.unit();
    // About 90 percent start with status 1, 6 percent with 0 and 4 percent with 2. Only status 1
    // gets players.
    s->status = st < 0.90 ? 1 : st < 0.96 ? 0 : 2;
    fillPlayers(rng, *s, s->status == 1);
    s->location = c.code;
    s->regionName = rng.chance(0.08) ? std::string() : c.name;
    s->continent = c.continent;
    // Moves the server up to about 0.6 degrees from its country's point, so that servers of one
    // country do not all share a position.
    s->lat = coord(std::clamp(c.lat + (rng.unit() - 0.5) * 1.2, -89.0, 89.0));
    s->lon = coord(c.lon + (rng.unit() - 0.5) * 1.2);
    s->distanceKm = distanceTo(s->lat, s->lon, rng);
    return s;
}

World::World(WorldConfig config) : config_(std::move(config)) {
    if (config_.servers < 0 || config_.servers > kMaxServers)
        throw std::invalid_argument("--servers must be between 0 and 50000");
    // The range check has to come first: a negative count cast to size_t would become huge and let
    // this comparison pass.
    if (config_.pinnedAddresses.size() > static_cast<std::size_t>(config_.servers))
        throw std::invalid_argument("the address file lists more addresses than --servers");

    Rng rng(mixSeed(config_.seed, 0x776f726c64));
    std::vector<std::shared_ptr<ServerRec>> made;
    made.reserve(static_cast<std::size_t>(config_.servers));
    for (int i = 0; i < config_.servers; ++i)
        made.push_back(makeServer(rng, nextId_++));

    std::set<std::string> used;
    for (const auto& s : made)
        used.insert(s->address);
    for (std::size_t i = 0; i < config_.pinnedAddresses.size(); ++i) {
        const std::string& a = config_.pinnedAddresses[i];
        // Pinned addresses go to the first records in order. One already in use is refused unless
        // this very record received it. Addresses given up stay in the set, so naming one of them
        // for a later record is refused as well.
        if (used.count(a) && made[i]->address != a)
            throw std::invalid_argument("address " + a + " is listed twice or clashes");
        used.insert(a);
        auto& s = *made[i];
        s.address = a;
        // tick() neither takes down nor removes a pinned server. One that was generated with
        // another status is brought up below, so every pinned server starts with status 1.
        s.pinned = true;
        if (s.status != 1) {
            s.status = 1;
            fillPlayers(rng, s, true);
        }
    }

    // Ranks go to about three quarters of the servers, best populated first.
    std::vector<ServerRec*> ranked;
    for (auto& s : made)
        if (!rng.chance(0.25)) ranked.push_back(s.get());
    // Sorted by people only, with bots subtracted, and after pinning, since that step may have
    // refilled a server. Ties stay in id order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const ServerRec* a, const ServerRec* b) {
        return a->online - a->bots > b->online - b->bots;
    });
    for (std::size_t i = 0; i < ranked.size(); ++i)
        ranked[i]->rank = static_cast<std::int64_t>(i + 1);

    std::vector<RecPtr> servers;
    servers.reserve(made.size());
    // Ranks are part of both JSON texts, so serialising waits until they are assigned.
    for (auto& s : made) {
        s->serialise();
        servers.push_back(std::move(s));
    }
    view_ = std::make_shared<const WorldView>(0, std::move(servers));
}

// The lock covers only the copy of the pointer. The caller then shares ownership of the view and
// can read it while tick() publishes the next one.
std::shared_ptr<const WorldView> World::current() const {
    std::lock_guard lock(mu_);
    return view_;
}

std::uint64_t World::ticks() const {
    std::lock_guard lock(mu_);
    return ticks_;
}

// Each upserted id must exist in the given view, because the lookup result is dereferenced
// unchecked. Removed ids are written as plain numbers and need no record.
std::shared_ptr<const std::string> deltaMessage(const WorldView& view,
                                                const std::vector<std::int64_t>& upserted,
                                                const std::vector<std::int64_t>& removed) {
    std::string delta = "{\"type\":\"delta\",\"upsert\":[";
    bool first = true;
    for (std::int64_t id : upserted) {
        if (!first) delta.push_back(',');
        first = false;
        delta.append(view.byId(id)->hubJson);
    }
    delta.append("],\"remove\":[");
    for (std::size_t i = 0; i < removed.size(); ++i) {
        if (i) delta.push_back(',');
        delta.append(std::to_string(removed[i]));
    }
    delta.append("]}");
    return std::make_shared<const std::string>(std::move(delta));
}

TickResult World::tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
    // Mixing in the tick number gives each tick its own sequence of draws, which does not depend
    // on how many draws earlier ticks made.
    Rng rng(mixSeed(config_.seed, 0x7469636b00000000ULL + ticks_));
    const auto& old = view_->servers();
    std::vector<RecPtr> next = old;  // shares every unchanged record
    const std::size_t n = next.size();

    // Index -> replacement record; every change of one tick lands in one new revision.
    std::vector<std::shared_ptr<ServerRec>> changed(n);
    // The first edit of a record copies it, and later edits in the same tick reuse that copy, so
    // the revision rises by one however often the record is picked. Published records are left
    // untouched for readers of older views.
    auto edit = [&](std::size_t i) -> ServerRec& {
        if (!changed[i]) {
            changed[i] = std::make_shared<ServerRec>(*next[i]);
            ++changed[i]->revision;
        }
        return *changed[i];
    };

    if (n > 0) {
        // Players come and go.
        std::size_t moves = std::max<std::size_t>(1, n * 3 / 100);
        // Three percent of the servers are picked, but at least one: 1000 servers give 30 picks,
        // and 20 give 60 / 100 = 0, raised to 1. Repeats are possible and build on the earlier
        // edit.
        for (std::size_t k = 0; k < moves; ++k) {
            std::size_t i = rng.below(n);
            if (next[i]->status != 1) continue;
            ServerRec& s = edit(i);
            // People are limited to the slots not held by bots. With 12 slots, 10 online and 2
            // bots, a draw of +3 gives 11, cut to 10. Bots are then limited by the new number of
            // people, so the sum still fits.
            std::int64_t humans = std::clamp<std::int64_t>(s.online - s.bots + rng.range(-3, 3), 0,
                                                           s.maxPlayers - s.bots);
            if (rng.chance(0.3))
                s.bots =
                    std::clamp<std::int64_t>(s.bots + rng.range(-1, 1), 0, s.maxPlayers - humans);
            s.online = humans + s.bots;
        }
        // Map rotation.
        std::size_t rotations = std::max<std::size_t>(1, n / 150);
        for (std::size_t k = 0; k < rotations; ++k) {
            std::size_t i = rng.below(n);
            // The draw may return the map already in play; the record still counts as changed and
            // goes into the delta.
            ServerRec& s = edit(i);
            s.map = pickMap(rng, modeNamed(s.mod));
        }
        // Some servers go down, some come back.
        std::size_t flips = n >= 50 ? std::max<std::size_t>(1, n / 400) : 0;
        for (std::size_t k = 0; k < flips; ++k) {
            std::size_t i = rng.below(n);
            // Status is read from the old record, not the edited copy, so a server taken down in
            // this tick cannot be brought back by the second half of the loop until a later tick.
            if (next[i]->status == 1 && !next[i]->pinned) {
                ServerRec& s = edit(i);
                s.status = rng.chance(0.6) ? 0 : 2;
                fillPlayers(rng, s, false);
            }
            std::size_t j = rng.below(n);
            if (next[j]->status != 1) {
                ServerRec& s = edit(j);
                s.status = 1;
                fillPlayers(rng, s, true);
            }
        }
    }

    std::vector<std::int64_t> removed;
    if (n > 1) {
        int removals = static_cast<int>(rng.range(1, 2));
        for (int k = 0; k < removals; ++k) {
            std::size_t i = rng.below(n);
            // Pinned and repeated picks are skipped without another draw, so a tick may remove
            // fewer servers than planned, or none.
            if (next[i]->pinned) continue;
            if (std::find(removed.begin(), removed.end(), next[i]->id) != removed.end()) continue;
            removed.push_back(next[i]->id);
        }
    }

    TickResult result;
    std::vector<RecPtr> out;
    out.reserve(n + 3);
    for (std::size_t i = 0; i < n; ++i) {
        // Removal wins over an edit: the changed copy is dropped, so an id never appears in both
        // lists of one delta. Walking in the old order keeps the ids ascending.
        if (std::find(removed.begin(), removed.end(), next[i]->id) != removed.end()) continue;
        if (changed[i]) {
            changed[i]->serialise();
            result.upserted.push_back(changed[i]->id);
            out.push_back(std::move(changed[i]));
        } else {
            out.push_back(next[i]);
        }
    }
    // New servers appear, with fresh ids at the end.
    int additions = static_cast<int>(rng.range(1, 3));
    for (int k = 0; k < additions && out.size() < static_cast<std::size_t>(kMaxServers); ++k) {
        auto s = makeServer(rng, nextId_++);
        // The rank is drawn on its own and existing ranks are not renumbered, so after a tick two
        // servers may share one.
        if (rng.chance(0.7)) s->rank = rng.range(1, static_cast<std::int64_t>(n) + 1);
        s->serialise();
        result.upserted.push_back(s->id);
        out.push_back(std::move(s));
    }
    result.removed = removed;

    auto view = std::make_shared<const WorldView>(ticks_ + edits_, std::move(out));

    // The delta takes its records from the new view, which therefore has to be built first.
    result.delta = deltaMessage(*view, result.upserted, removed);
    // Filter options are attached only when a country appears or disappears; a change in the
    // number of servers per country alone does not trigger them.
    if (view->countryCodes() != view_->countryCodes())
        result.filterOptions = view->filterOptionsMessage();

    view_ = view;
    result.view = std::move(view);
    return result;
}

}  // namespace kvsim
