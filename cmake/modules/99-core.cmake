# vorda_core: the whole shared library (subsystems 1 to 6).
get_property(_vorda_libs GLOBAL PROPERTY VORDA_CORE_LIBS)
add_library(vorda_core INTERFACE)
target_link_libraries(vorda_core INTERFACE ${_vorda_libs})
