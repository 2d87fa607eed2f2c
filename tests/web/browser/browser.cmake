# The browser tests: a raw-bridge web-gui bundle run by zarnovm and driven in Debian's headless
# Chromium (scripts/install-deps.sh installs both, and playwright-core from the lock file).
# Chromium is heavy: the tests hold one lock, so that only one runs at a time.
if(TARGET zarnovm AND COMMAND zarno_web_bundle)
  set(web_bundle ${CMAKE_BINARY_DIR}/tests/web/raw_bridge.zapp)
  set(web_data ${CMAKE_SOURCE_DIR}/tests/data/web/raw_bridge)
  zarno_web_bundle(web_raw_bridge_bundle ${web_bundle}
                   NAME "Zarno's \"Bridge\"\\test"
                   ENTRY ${web_data}/index.html
                   RUNTIME ${CMAKE_SOURCE_DIR}/src/web/page/bridge.js
                   STYLE ${web_data}/style.css
                   ASSETS ${web_data}/page.js
                   BRIDGE webapp::Bridge
                   SOURCES ${web_data}/webapp.zarno)
  find_program(ZARNO_NODE node)
  add_test(NAME web_browser_raw_bridge
           COMMAND ${ZARNO_NODE} --test ${CMAKE_SOURCE_DIR}/tests/web/browser/raw_bridge.test.mjs)
  set_tests_properties(web_browser_raw_bridge PROPERTIES
    LABELS browser RESOURCE_LOCK chromium TIMEOUT 120
    ENVIRONMENT "ZARNOVM=$<TARGET_FILE:zarnovm>;ZARNO_WEB_BUNDLE=${web_bundle}")
endif()

# The forms page in Chromium over a bundle with every control type that a form may hold, a
# second form and a form shown inside a SubFormHost; screenshots land in the build tree.
if(TARGET zarnovm AND COMMAND zarno_form_bundle)
  set(forms_bundle ${CMAKE_BINARY_DIR}/tests/web/all_controls.zapp)
  set(forms_data ${CMAKE_SOURCE_DIR}/tests/data/web/forms/all_controls)
  zarno_form_bundle(web_forms_all_controls_bundle ${forms_bundle} KIND web-gui
                    NAME "All Controls"
                    FORMS ${forms_data}/main.zform ${forms_data}/second.zform
                          ${forms_data}/panel.zform
                    SOURCES ${forms_data}/app.zarno ${forms_data}/slots.zarno)
  add_test(NAME web_browser_forms
           COMMAND ${ZARNO_NODE} --test ${CMAKE_SOURCE_DIR}/tests/web/browser/forms.test.mjs)
  set_tests_properties(web_browser_forms PROPERTIES
    LABELS browser RESOURCE_LOCK chromium TIMEOUT 180
    ENVIRONMENT "ZARNOVM=$<TARGET_FILE:zarnovm>;ZARNO_WEB_BUNDLE=${forms_bundle};ZARNO_ARTIFACTS=${CMAKE_BINARY_DIR}/tests/web/artifacts")
endif()

# The web notes example, run the way scripts/run.sh runs it, from its printed URL.
if(TARGET zarnovm AND EXISTS ${CMAKE_SOURCE_DIR}/examples/web)
  add_test(NAME web_browser_forms_example
           COMMAND ${ZARNO_NODE} --test
                   ${CMAKE_SOURCE_DIR}/tests/web/browser/forms_example.test.mjs)
  set_tests_properties(web_browser_forms_example PROPERTIES
    LABELS browser RESOURCE_LOCK chromium TIMEOUT 120
    ENVIRONMENT "ZARNOVM=$<TARGET_FILE:zarnovm>;ZARNO_EXAMPLE_BUNDLE=${CMAKE_BINARY_DIR}/examples/web_notes.zapp")
endif()
