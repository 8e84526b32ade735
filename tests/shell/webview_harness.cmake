# The webview test harness (webview_harness.h), shared by the webview tests and the bridge
# benchmark (which is built without the tests), so it is defined by whichever comes first.
if(NOT TARGET morva_webview_harness)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MORVA_HARNESS_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 xtst x11 jack)
  add_library(morva_webview_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/webview_harness.cpp
              ${CMAKE_CURRENT_LIST_DIR}/xtest_pointer.cpp)
  target_include_directories(morva_webview_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(morva_webview_harness PUBLIC morva_shell_gtk PRIVATE PkgConfig::MORVA_HARNESS_DEPS)
endif()
