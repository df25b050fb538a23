// The fixed vocabulary the simulated world is drawn from: countries grouped by region, game
// modes with their map pools, and the parts that server and player names are made of.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvsim {

struct CountryInfo {
    std::string code;  // lower case, as servers carry it in `location`
    std::string name;
    std::string region;     // filter group
    std::string continent;  // what the hub reports
    double lat;
    double lon;
    int weight;  // relative share of servers
};

struct ModeInfo {
    std::string name;  // also the mode's id
    std::vector<std::string> maps;
    int minSlots;
    int maxSlots;
    double botShare;  // share of servers of this mode that fill up with bots
    int weight;
};

const std::vector<CountryInfo>& countries();
// Region names in the order the directory lists them.
const std::vector<std::string>& regions();
const CountryInfo* findCountry(std::string_view lowerCode);

const std::vector<ModeInfo>& modes();

// Maps the web origin has a picture for. Every map in a mode's pool that is not listed here
// answers 404, which is what exercises the page's de_dust2 fallback.
bool mapHasArt(std::string_view map);
const std::vector<std::string>& mapsWithArt();

const std::vector<std::string>& communityNames();
const std::vector<std::string>& nameExtras();
// Names that try to break out of HTML, script or attribute context.
const std::vector<std::string>& hostileNames();
const std::vector<std::string>& playerNames();

}  // namespace kvsim
