# One static library per subsystem: tarvic_<name> from every .cpp in
# src/<name>/, except the hash cores (*_core.cpp, compiled once per CPU build
# by add_cpu_builds) and the program's main (halvard-main.cpp).
#
#   tarvic_add_subsystem(<name> [DEPENDS <lower subsystems>...] [PACKAGES <imported targets>...])
#
# DEPENDS names the subsystems below it that it may call, PACKAGES the outside
# libraries it calls itself; both pass on to whatever links it, so each call
# states one node of the layer graph. The list of subsystems, lowest first,
# is the global property tarvic_subsystems.
function(tarvic_add_subsystem name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS;PACKAGES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarvic_add_subsystem(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_property(known GLOBAL PROPERTY tarvic_subsystems)
  foreach(dep IN LISTS arg_DEPENDS)
    if(NOT dep IN_LIST known)
      message(FATAL_ERROR "tarvic_add_subsystem(${name}): ${dep} is not a subsystem declared before it")
    endif()
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_core|halvard-main)\\.cpp$")
  add_library(tarvic_${name} STATIC ${sources})
  list(TRANSFORM arg_DEPENDS PREPEND tarvic_)
  target_link_libraries(tarvic_${name} PUBLIC tarvic_headers ${arg_DEPENDS} ${arg_PACKAGES})
  set_property(GLOBAL APPEND PROPERTY tarvic_subsystems ${name})
endfunction()
