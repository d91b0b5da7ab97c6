# The station's build-time settings, their defaults and their checks. Included
# by the build (station/cmake/50-app.cmake), and run alone by
# `scripts/package --check-settings` (cmake -DSETTING=VALUE -P this file), so
# that a maker's settings are checked without a build.
# Each setting feeds both the UI build and the window's content security policy.
set(MAELO_BACKEND_BASE_URL "https://vantry.zorvik.ai" CACHE STRING
    "Origin of the back-end service (https://HOST[:PORT], or http://localhost:PORT for a local stand-in)")
set(MAELO_IDENTITY_DOMAIN "auth0.com" CACHE STRING
    "Domain of the identity provider: the policy admits its hosts over HTTPS")
set(MAELO_AUTH_TENANT_URL "https://zorvik.auth0.com" CACHE STRING
    "Base URL of the identity provider's tenant given to its SDK (http://localhost:PORT for a local stand-in)")
set(MAELO_AUTH_CLIENT_ID "maelo-station" CACHE STRING "Client identifier of the station at the identity provider")
set(MAELO_AUTH_AUDIENCE "https://vantry.zorvik.ai/api" CACHE STRING "Audience of the back-end's access tokens")
set(MAELO_UPDATER_PUBKEY "" CACHE STRING "Public key that signs the station's update packages")

set(_origin_re "^(https://[A-Za-z0-9.-]+(:[0-9]+)?|http://localhost:[0-9]+)$")
foreach(_v MAELO_BACKEND_BASE_URL MAELO_AUTH_TENANT_URL)
  if(NOT "${${_v}}" MATCHES "${_origin_re}")
    message(FATAL_ERROR "${_v} must be an origin (https://HOST[:PORT] or http://localhost:PORT, no path): ${${_v}}")
  endif()
endforeach()
foreach(_v MAELO_IDENTITY_DOMAIN MAELO_AUTH_CLIENT_ID MAELO_AUTH_AUDIENCE)
  if("${${_v}}" STREQUAL "" OR "${${_v}}" MATCHES "[ \t\n\"'\\;]")
    message(FATAL_ERROR "${_v} must be set and hold no white space, quote, backslash or semicolon: ${${_v}}")
  endif()
endforeach()
# The SDK talks to the tenant from the page: the policy must admit it.
if(MAELO_AUTH_TENANT_URL MATCHES "^https://([A-Za-z0-9.-]+)")
  set(_tenant_host "${CMAKE_MATCH_1}")
  string(LENGTH ".${MAELO_IDENTITY_DOMAIN}" _suffix_len)
  string(LENGTH "${_tenant_host}" _host_len)
  math(EXPR _at "${_host_len} - ${_suffix_len}")
  set(_tail "")
  if(_at GREATER 0)
    string(SUBSTRING "${_tenant_host}" ${_at} -1 _tail)
  endif()
  if(NOT _tail STREQUAL ".${MAELO_IDENTITY_DOMAIN}")
    message(FATAL_ERROR "MAELO_AUTH_TENANT_URL (${MAELO_AUTH_TENANT_URL}) is not a host under MAELO_IDENTITY_DOMAIN (${MAELO_IDENTITY_DOMAIN}): the window's policy would refuse it")
  endif()
endif()
