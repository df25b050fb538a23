# Writes the embedded configuration and the other build settings into a C++ source file.
# Inputs: CONFIG_FILE, DEFAULT_API_BASE, GEO_ORIGIN, RUNTIME_HINT, OUT.
file(READ "${CONFIG_FILE}" doc)
string(STRIP "${doc}" doc)
set(content "// Generated at build time from ${CONFIG_FILE}; do not edit.
#include \"config/config.h\"
namespace kv::config {
namespace {
constexpr char kDoc[] = R\"kvembed(${doc})kvembed\";
constexpr char kDefaultBase[] = R\"kvembed(${DEFAULT_API_BASE})kvembed\";
constexpr char kGeo[] = R\"kvembed(${GEO_ORIGIN})kvembed\";
constexpr char kRuntimeHint[] = R\"kvembed(${RUNTIME_HINT})kvembed\";
}  // namespace
std::string_view embeddedDocument() { return {kDoc, sizeof kDoc - 1}; }
std::string_view defaultAPIBase() { return {kDefaultBase, sizeof kDefaultBase - 1}; }
std::string_view geoOrigin() { return {kGeo, sizeof kGeo - 1}; }
std::string_view webRuntimeHint() { return {kRuntimeHint, sizeof kRuntimeHint - 1}; }
}  // namespace kv::config
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
