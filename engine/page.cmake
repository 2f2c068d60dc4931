# The engine around the content measurement: the border measurement, the
# decision, the turn and the C interface, as a static library for the tool
# and the tests and as libuntilt-page.so.1 for applications. It links the
# core's objects in, hidden, so the core's own shared object stays as it is.
file(GLOB UNTILT_PAGE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/api/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/border/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decide/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/threshold/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/turn/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/samples/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/orient/*.cpp)
add_library(untilt_page_objects OBJECT ${UNTILT_PAGE_SOURCES})
# The orientation's profile loops, like the content measurement's, are worth
# gcc's cheap vectoriser checks: twice as fast.
file(GLOB UNTILT_PAGE_ORIENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/orient/*.cpp)
set_source_files_properties(${UNTILT_PAGE_ORIENT_SOURCES} PROPERTIES
  COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=cheap>")
target_include_directories(untilt_page_objects PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
target_compile_options(untilt_page_objects PRIVATE -Wall -Wextra -ffp-contract=off)
# The header exports the functions only while the engine is built.
target_compile_definitions(untilt_page_objects PRIVATE UNTILT_PAGE_BUILDING)
set_target_properties(untilt_page_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

add_library(untilt_page_static STATIC $<TARGET_OBJECTS:untilt_page_objects>)
target_include_directories(untilt_page_static PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
target_link_libraries(untilt_page_static PUBLIC untilt_page_content untilt_static)

# The shared object: the C interface and nothing else, versioned on its own.
# The version script keeps every symbol of the static parts local.
add_library(untilt_page SHARED $<TARGET_OBJECTS:untilt_page_objects>)
target_link_libraries(untilt_page PRIVATE untilt_page_content untilt_static)
add_library(untilt::page ALIAS untilt_page)
target_include_directories(untilt_page PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_link_options(untilt_page PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/untilt_page.map -Wl,--no-undefined
  -Wl,--as-needed)
set_target_properties(untilt_page PROPERTIES
  OUTPUT_NAME untilt-page
  EXPORT_NAME page
  VERSION ${UNTILT_PAGE_VERSION}
  SOVERSION ${UNTILT_PAGE_VERSION_MAJOR}
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/untilt_page.map)

# What in-tree clients (the tool, its image and PDF layers) see of the
# engine: the public headers and the code behind them, none of the
# internals, so that they use it as any application does.
add_library(untilt_page_client INTERFACE)
target_include_directories(untilt_page_client INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_link_libraries(untilt_page_client INTERFACE $<LINK_ONLY:untilt_page_static>)

# The pixel-format table (header-only, standard library only), for the
# image layer. Its include folder is the engine's; the include check test
# keeps the image layer to this one header.
add_library(untilt_page_formats INTERFACE)
target_include_directories(untilt_page_formats INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
