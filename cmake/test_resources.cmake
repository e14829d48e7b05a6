# A test preset can only name a fixed job count, so the presets allow many
# jobs and hand ctest the file cores.json at the top of the build tree: one
# slot for each core the configuring process may use, and every test takes
# one slot.
include(ProcessorCount)
ProcessorCount(cores)
if(cores EQUAL 0)
  set(cores 1)
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/cores.json CONTENT
  [[{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": @cores@}]}]}
]] @ONLY)

# cores_at_most(VARIABLE WANTED): WANTED slots, or every slot where cores.json
# offers fewer, as ctest never starts a test that asks for more than there are.
function(cores_at_most variable wanted)
  if(cores LESS wanted)
    set(wanted ${cores})
  endif()
  set(${variable} ${wanted} PARENT_SCOPE)
endfunction()
