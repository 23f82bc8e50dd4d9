# The Memory Manager and the Apple Event Manager, with events carried over
# the D-Bus session bus.
target_sources(qzplatform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/MacMemory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AEDesc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AECoercion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AEFlatten.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AEObjects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AEBuild.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AEBus.cpp)
# sd-bus is loaded on first use (foundation/SdBusLoader.cpp): only its
# headers are needed here.
target_include_directories(qzplatform SYSTEM PRIVATE
  $<TARGET_PROPERTY:PkgConfig::SYSTEMD,INTERFACE_INCLUDE_DIRECTORIES>)
