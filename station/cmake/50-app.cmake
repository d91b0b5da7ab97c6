# The station window zorvik-maelo-table: GTK 3 + WebKitGTK 4.1 over station_core,
# with the UI's static export compiled in as a GResource.
#
# Two exports of the UI are built into this build folder whenever a UI source
# changes (`npm ci` first when ui/node_modules is missing or older than the
# lock file: scripts/node-modules.sh): the station's, with
# the settings below compiled in, and the harness build, which takes its
# settings from the test harness (for the window tests).
if(NOT MAELO_BUILD_STATION_APP)
  return()
endif()

pkg_check_modules(MAELO_WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
find_package(nlohmann_json 3.11 REQUIRED)
find_program(MAELO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(MAELO_PYTHON3 python3)
find_program(MAELO_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
find_program(MAELO_NPM npm)

include(${CMAKE_CURRENT_SOURCE_DIR}/config/build_settings.cmake)

set(_app_src ${CMAKE_CURRENT_SOURCE_DIR}/src/app)
set(_ui_dir ${PROJECT_SOURCE_DIR}/ui)
set(_ui_dist ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
set(_ui_harness_dist ${CMAKE_CURRENT_BINARY_DIR}/ui-dist-harness)
set(MAELO_UI_HARNESS_DIST ${_ui_harness_dist} CACHE INTERNAL "The harness build of the UI")

# Rebuild the UI exports when any of their sources, or a setting, changes.
file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS
  ${_ui_dir}/src/* ${_ui_dir}/public/* ${_ui_dir}/build/*)
foreach(_f index.html package.json package-lock.json vite.config.ts tsconfig.json)
  if(EXISTS ${_ui_dir}/${_f})
    list(APPEND _ui_sources ${_ui_dir}/${_f})
  endif()
endforeach()
set(_ui_settings ${CMAKE_CURRENT_BINARY_DIR}/ui-settings.txt)
file(CONFIGURE OUTPUT ${_ui_settings} CONTENT
  "${MAELO_BACKEND_BASE_URL}\n${MAELO_AUTH_TENANT_URL}\n${MAELO_AUTH_CLIENT_ID}\n${MAELO_AUTH_AUDIENCE}\n")
set(_ui_stamp ${CMAKE_CURRENT_BINARY_DIR}/ui-export.stamp)
add_custom_command(
  OUTPUT ${_ui_stamp}
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/node-modules.sh ${_ui_dir}
  COMMAND ${CMAKE_COMMAND} -E env
          MAELO_BACKEND_BASE_URL=${MAELO_BACKEND_BASE_URL} MAELO_AUTH_TENANT_URL=${MAELO_AUTH_TENANT_URL}
          MAELO_AUTH_CLIENT_ID=${MAELO_AUTH_CLIENT_ID} MAELO_AUTH_AUDIENCE=${MAELO_AUTH_AUDIENCE}
          ${MAELO_NPM} run build --silent -- --logLevel warn --outDir ${_ui_dist}
  COMMAND ${CMAKE_COMMAND} -E touch ${_ui_stamp}
  WORKING_DIRECTORY ${_ui_dir}
  DEPENDS ${_ui_sources} ${_ui_settings}
  COMMENT "Building the UI export (npm run build)"
  VERBATIM)
set(_ui_harness_stamp ${CMAKE_CURRENT_BINARY_DIR}/ui-export-harness.stamp)
add_custom_command(
  OUTPUT ${_ui_harness_stamp}
  COMMAND ${MAELO_NPM} exec --no -- vite build --mode harness --logLevel warn --outDir ${_ui_harness_dist}
  COMMAND ${CMAKE_COMMAND} -E touch ${_ui_harness_stamp}
  WORKING_DIRECTORY ${_ui_dir}
  DEPENDS ${_ui_sources} ${_ui_stamp}
  COMMENT "Building the harness export of the UI"
  VERBATIM)
add_custom_target(station_ui_export DEPENDS ${_ui_stamp})
add_custom_target(station_ui_harness_export ALL DEPENDS ${_ui_harness_stamp})

# maelo_embed_ui(<name> <export dir> <stamp or files it depends on>...): generates the
# GResource bundle and file table of one export; sets <name>_SOURCES.
function(maelo_embed_ui name export_dir)
  set(_gen ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(_xml ${_gen}/ui.gresource.xml)
  set(_table ${_gen}/embedded_table.cpp)
  set(_res ${_gen}/ui_resources.c)
  add_custom_command(
    OUTPUT ${_xml} ${_table}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}
    COMMAND ${MAELO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/config/embed_ui.py ${export_dir} /ai/zorvik/maelo/ui ${_xml} ${_table}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/config/embed_ui.py ${ARGN}
    COMMENT "Embedding UI files of ${name}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${_res}
    COMMAND ${MAELO_GLIB_COMPILE_RESOURCES} --sourcedir=${export_dir} --generate-source --c-name=${name} --target=${_res} ${_xml}
    DEPENDS ${_xml} ${ARGN}
    VERBATIM)
  set_source_files_properties(${_res} PROPERTIES COMPILE_OPTIONS "-w")
  set(${name}_SOURCES ${_table} ${_res} PARENT_SCOPE)
endfunction()

add_library(station_app_core STATIC
  config/app_config.cpp
  ${_app_src}/app_context.cpp
  ${_app_src}/bridge.cpp
  ${_app_src}/call_args.cpp
  ${_app_src}/commands.cpp
  ${_app_src}/core_binding.cpp
  ${_app_src}/embedded_files.cpp
  ${_app_src}/sign_in_page.cpp)
target_include_directories(station_app_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/config)
# The descriptor helpers the downloads share.
target_include_directories(station_app_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/downloads/src)
target_compile_definitions(station_app_core PRIVATE
  MAELO_BACKEND_BASE_URL="${MAELO_BACKEND_BASE_URL}"
  MAELO_IDENTITY_DOMAIN="${MAELO_IDENTITY_DOMAIN}"
  MAELO_UPDATER_PUBKEY="${MAELO_UPDATER_PUBKEY}")
target_link_libraries(station_app_core PUBLIC station_core PkgConfig::MAELO_WEBVIEW Boost::headers
  nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
foreach(_dep station_downloads flash_client_proxy flash_client_bus flash_client)
  if(TARGET ${_dep})
    target_link_libraries(station_app_core PUBLIC ${_dep})
  endif()
endforeach()

# WebKit's JavaScriptCore is not built with RTTI for the sanitizer: the
# program's own (first-linked, so chosen) copies of shared libstdc++ inline
# functions that it calls must not carry the vptr check.
if(MAELO_SANITIZE)
  set_source_files_properties(${_app_src}/main.cpp ${_app_src}/window.cpp PROPERTIES COMPILE_OPTIONS "-fno-sanitize=vptr")
  target_compile_options(station_app_core PRIVATE -fno-sanitize=vptr)
endif()

# The shipped program, with the real UI export.
maelo_embed_ui(station_ui ${_ui_dist} ${_ui_stamp})
add_executable(zorvik-maelo-table ${_app_src}/main.cpp ${_app_src}/window.cpp ${station_ui_SOURCES})
target_link_libraries(zorvik-maelo-table PRIVATE station_app_core)
add_dependencies(zorvik-maelo-table station_ui_export)

# Cold start bench (bench/README.md): the shipped program over a copy of its
# UI export whose entry script logs a mark first, against a minimal window.
set(_ui_mark_dist ${CMAKE_CURRENT_BINARY_DIR}/ui-dist-mark)
set(_ui_mark_stamp ${CMAKE_CURRENT_BINARY_DIR}/ui-export-mark.stamp)
add_custom_command(
  OUTPUT ${_ui_mark_stamp}
  COMMAND ${MAELO_PYTHON3} ${PROJECT_SOURCE_DIR}/bench/cold_start_mark.py ${_ui_dist} ${_ui_mark_dist}
  COMMAND ${CMAKE_COMMAND} -E touch ${_ui_mark_stamp}
  DEPENDS ${_ui_stamp} ${PROJECT_SOURCE_DIR}/bench/cold_start_mark.py
  VERBATIM)
add_custom_target(station_ui_mark_export DEPENDS ${_ui_mark_stamp})
maelo_embed_ui(mark_ui ${_ui_mark_dist} ${_ui_mark_stamp})
add_executable(zorvik-maelo-table-cold-start EXCLUDE_FROM_ALL ${_app_src}/main.cpp ${_app_src}/window.cpp ${mark_ui_SOURCES})
target_compile_definitions(zorvik-maelo-table-cold-start PRIVATE MAELO_APP_CONSOLE_TO_STDOUT=1)
target_link_libraries(zorvik-maelo-table-cold-start PRIVATE station_app_core)
add_dependencies(zorvik-maelo-table-cold-start station_ui_mark_export)
add_executable(cold_start_window EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/cold_start_window.cpp)
target_link_libraries(cold_start_window PRIVATE PkgConfig::MAELO_WEBVIEW)
if(TARGET maelo_test_support)
  add_executable(station_cold_start_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/cold_start_bench.cpp)
  target_link_libraries(station_cold_start_bench PRIVATE maelo_test_support nlohmann_json::nlohmann_json)
  target_include_directories(station_cold_start_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(station_cold_start_bench PRIVATE
    COLD_START_STATION="$<TARGET_FILE:zorvik-maelo-table-cold-start>"
    COLD_START_WINDOW="$<TARGET_FILE:cold_start_window>"
    APP_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app")
  add_dependencies(station_cold_start_bench zorvik-maelo-table-cold-start cold_start_window)
  if(TARGET maelo_daemon)
    add_dependencies(station_cold_start_bench maelo_daemon)
  endif()
endif()

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  # The same program over a small fixture export, with the page's console on
  # standard output so tests can watch the page.
  set(_fixture_ui ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app-ui)
  file(GLOB _fixture_files CONFIGURE_DEPENDS ${_fixture_ui}/*)
  maelo_embed_ui(fixture_ui ${_fixture_ui} ${_fixture_files})
  add_executable(zorvik-maelo-table-fixture ${_app_src}/main.cpp ${_app_src}/window.cpp ${fixture_ui_SOURCES})
  target_compile_definitions(zorvik-maelo-table-fixture PRIVATE MAELO_APP_CONSOLE_TO_STDOUT=1)
  target_link_libraries(zorvik-maelo-table-fixture PRIVATE station_app_core)

  # The same program over the harness build of the UI, which takes its
  # stand-ins' addresses from MAELO_TEST_UI_SETTINGS, the page's console on
  # standard error.
  maelo_embed_ui(harness_ui ${_ui_harness_dist} ${_ui_harness_stamp})
  add_executable(zorvik-maelo-table-harness ${_app_src}/main.cpp ${_app_src}/window.cpp ${harness_ui_SOURCES})
  target_compile_definitions(zorvik-maelo-table-harness PRIVATE MAELO_APP_CONSOLE_TO_STDOUT=1 MAELO_TEST_UI_SETTINGS=1)
  target_link_libraries(zorvik-maelo-table-harness PRIVATE station_app_core)
  add_dependencies(zorvik-maelo-table-harness station_ui_harness_export)

  maelo_add_test(app_bridge_test SOURCES tests/app_bridge_test.cpp LIBS station_app_core
    DEFINITIONS STATION_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/core")
  # The page a sign-in's browser is opened on, removed however the sign-in
  # ends (the sign-in receiver's fixed ports).
  maelo_add_test(app_sign_in_page_test SOURCES tests/app_sign_in_page_test.cpp
    LIBS station_app_core
    INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests
    LOCK station_auth_ports)
  # Stalled downloads from a loopback server and relays a stand-in daemon on a
  # private bus never answers, beside a command that must still answer.
  maelo_add_test(app_bridge_load_test SOURCES tests/app_bridge_load_test.cpp LIBS station_app_core maelo_test_support)
  # The window tests start the sign-in receiver, which takes the system's
  # fixed ports first: they share the core's lock on those ports.
  maelo_add_test(app_window_test SOURCES tests/app_window_test.cpp LIBS station_app_core maelo_test_support
    DEFINITIONS
      APP_FIXTURE_PROGRAM="$<TARGET_FILE:zorvik-maelo-table-fixture>"
      APP_PROGRAM="$<TARGET_FILE:zorvik-maelo-table>"
      APP_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app"
    LOCK station_auth_ports)
  add_dependencies(app_window_test zorvik-maelo-table-fixture zorvik-maelo-table)
  # The real window's page process killed again and again, signed in through
  # the stand-in browser (the sign-in receiver's fixed ports).
  maelo_add_test(page_crash_window_test SOURCES tests/page_crash_window_test.cpp
    LIBS maelo_test_support nlohmann_json::nlohmann_json OpenSSL::Crypto fmt::fmt
    INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests
    DEFINITIONS
      HARNESS_PROGRAM="$<TARGET_FILE:zorvik-maelo-table-harness>"
      STANDINS_SCRIPT="${_ui_dir}/tests/harness/standins.mjs"
      APP_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app"
    LOCK station_auth_ports)
  add_dependencies(page_crash_window_test zorvik-maelo-table-harness)

  # Sign-in through the stand-in browser and one update end to end, against
  # the stand-in back-end and identity provider and a daemon whose hand-off
  # runs a stand-in systemd-run.
  if(TARGET maelo_service AND TARGET maelo_worker_updater)
    add_executable(update_test_daemon tests/fixtures/app/update_test_daemon.cpp)
    target_link_libraries(update_test_daemon PRIVATE maelo_service maelo_worker_updater)
    add_executable(app_station_flow_test tests/app_station_flow_test.cpp)
    # Callback-to-pages time over several starts of the window; run by hand (bench/README.md).
    add_executable(station_ui_signin_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/ui_signin_bench.cpp)
    foreach(_t app_station_flow_test station_ui_signin_bench)
      target_link_libraries(${_t} PRIVATE maelo_test_support GTest::gtest_main Threads::Threads nlohmann_json::nlohmann_json)
      target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/test-support ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_compile_definitions(${_t} PRIVATE
        MAELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        MAELO_BINARY_DIR="${PROJECT_BINARY_DIR}"
        HARNESS_PROGRAM="$<TARGET_FILE:zorvik-maelo-table-harness>"
        UPDATE_TEST_DAEMON="$<TARGET_FILE:update_test_daemon>"
        STANDINS_SCRIPT="${_ui_dir}/tests/harness/standins.mjs"
        FAKE_SYSTEMD_RUN="${PROJECT_SOURCE_DIR}/maelo_daemon/tests/fixtures/jobs/fake_systemd_run"
        APP_TEST_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/app")
      add_dependencies(${_t} zorvik-maelo-table-harness update_test_daemon)
    endforeach()
    gtest_discover_tests(app_station_flow_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RESOURCE_LOCK station_auth_ports)
  endif()
endif()
