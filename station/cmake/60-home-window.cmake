# The home page's QA road in a network namespace of the test's own: the real
# core against a stand-in QA agent on private addresses that exist only there.
find_package(nlohmann_json 3.11 REQUIRED)
station_core_test(station_home_window_test SOURCES tests/home_window_test.cpp LIBS nlohmann_json::nlohmann_json)
