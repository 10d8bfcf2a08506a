# Writes FILE, a script that sets the build settings a second build of the
# launcher (the self-update test builds, the benchmark's bridge) takes over
# from the main build. Some values hold ';', hence the bracket quotes.
function(kestrova_write_shared_settings file)
  file(CONFIGURE OUTPUT "${file}" CONTENT [=[
set(KESTROVA_GAME_SERVER [==[@KESTROVA_GAME_SERVER@]==])
set(KESTROVA_WEBSITE_URL [==[@KESTROVA_WEBSITE_URL@]==])
set(KESTROVA_LOCAL_TEST_CLIENT_DIR [==[@KESTROVA_LOCAL_TEST_CLIENT_DIR@]==])
set(KESTROVA_VC_DOWNLOAD_URL [==[@KESTROVA_VC_DOWNLOAD_URL@]==])
set(KESTROVA_VC_REDIRECT_HOSTS [==[@KESTROVA_VC_REDIRECT_HOSTS@]==])
set(KESTROVA_LAUNCHER_VERSION [==[@KESTROVA_LAUNCHER_VERSION@]==])
set(KESTROVA_BUILD_SEQUENCE [==[@KESTROVA_BUILD_SEQUENCE@]==])
]=] @ONLY)
endfunction()
