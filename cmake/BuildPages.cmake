# Runs the pages' build (npm run build in web/) for the program to embed; fails with a clear message
# when the pages' npm packages are not installed. Called with -DWEB_DIR=<web folder>.
if(NOT EXISTS "${WEB_DIR}/node_modules/esbuild")
  message(FATAL_ERROR "The pages cannot be built: ${WEB_DIR}/node_modules is missing. "
                      "Run `bash scripts/setup` (it installs the pages' npm packages).")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "The pages cannot be built: npm is not installed. Run `bash scripts/setup`.")
endif()
execute_process(COMMAND "${NPM}" run --silent build WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS "${WEB_DIR}/dist/popover.html")
  message(FATAL_ERROR "The pages' build (npm run build in ${WEB_DIR}) failed; web/dist is missing or incomplete.")
endif()
