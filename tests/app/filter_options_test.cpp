// The filter choices the page gets, made from a hub record or from the REST answers.
#include <gtest/gtest.h>

#include "app/filter_options.h"

namespace kv {
namespace {

// Checks how filter choices are built from either a cached hub record or two separate REST
// answers. Both tests run tables of cases and keep three outcomes apart: whether a list was
// received, whether the options count as loaded, and which error is reported. An empty list still
// counts as received, but if nothing at all is named the options are not loaded.
TEST(FilterOptionsFrom, HubRecord) {
    const GameMode surf{"Surf", "Surf"};
    const Country de{"de", "Germany", 2};
    struct Case {
        // nullopt means no record has arrived and gives the waiting error; an empty FilterMeta has
        // arrived, so it gives no error.
        std::optional<FilterMeta> cached;
        bool loaded;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, false, "waiting for filter options from hub"},
        {FilterMeta{}, false, ""},
        {FilterMeta{{surf}, {}}, true, ""},
        {FilterMeta{{}, LocationsData{{de}, {}, {}}}, true, ""},
    };
    for (const auto& c : cases) {
        FilterOptions f = filterOptionsFromHub(c.cached, "http://127.0.0.1:9780");
        EXPECT_EQ(f.APIBase, "http://127.0.0.1:9780");
        EXPECT_EQ(f.Loaded, c.loaded);
        EXPECT_EQ(f.Error, c.error);
        // A record, even an empty one, fills both lists; none leaves them null.
        EXPECT_EQ(f.GameModesSet, c.cached.has_value());
        EXPECT_EQ(f.LocationsSet, c.cached.has_value());
    }
}

TEST(FilterOptionsFrom, RestAnswers) {
    const std::vector<GameMode> modes = {{"Surf", "Surf"}};
    // A successful answer with nothing in it, so LocationsSet is still true.
    const LocationsData none;
    struct Case {
        Result<std::vector<GameMode>> modes;
        Result<LocationsData> locations;
        bool loaded, modesSet, locationsSet;
        std::string error;
    };
    // Loaded needs both answers to succeed: with one mode but a locations timeout it stays false,
    // though GameModesSet is true. Two failures are joined, game modes first.
    const Case cases[] = {
        {modes, none, true, true, true, ""},
        {std::vector<GameMode>{}, none, false, true, true, ""},  // nothing named
        {fail("status 500"), none, false, false, true, "gamemodes: status 500"},
        {modes, fail("timeout"), false, true, false, "locations: timeout"},
        {fail("a"), fail("b"), false, false, false, "gamemodes: a; locations: b"},
    };
    for (const auto& c : cases) {
        FilterOptions f = filterOptionsFromRest(c.modes, c.locations, "");
        EXPECT_EQ(f.Loaded, c.loaded) << c.error;
        EXPECT_EQ(f.GameModesSet, c.modesSet) << c.error;
        EXPECT_EQ(f.LocationsSet, c.locationsSet) << c.error;
        EXPECT_EQ(f.Error, c.error);
    }
}

}  // namespace
}  // namespace kv
