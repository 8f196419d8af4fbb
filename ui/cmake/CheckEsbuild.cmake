# Fails the bundle step with a useful message when the npm packages were never installed.
if(NOT EXISTS "$ENV{K4_ESBUILD}")
  message(FATAL_ERROR "esbuild is missing ($ENV{K4_ESBUILD}): run scripts/setup, or `npm ci` in ui/")
endif()
