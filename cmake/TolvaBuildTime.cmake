# Keeps full builds short on small machines: CI builds everything on two cores.

# Line tables are all a failing test's backtrace needs; full debug information adds about 40% to
# the build of the template-heavy files. A Debug build keeps it for a debugger.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

# GCC collects its heap's garbage from 128 MB on; most units here grow to 0.5-2 GB and were collected
# several times on the way, about a tenth of their compile. From 1 GB on, most are never collected,
# for about a fifth more memory per compile job.
add_compile_options($<$<COMPILE_LANG_AND_ID:C,GNU>:--param=ggc-min-heapsize=1048576>
                    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=1048576>)

# The test programs each carry the debug information of the libraries they link (the relay's Beast
# templates alone are tens of megabytes of names): written compressed, a build of them takes a third
# of the disk, at no cost measurable in the link.
add_link_options(-gz)

# mold links the large test programs several times faster than the default linker.
find_program(TOLVA_MOLD mold)
if(TOLVA_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# tolva_batch_sources(TARGET ...), for those of the targets that this configuration has.
# The desktop's files share heavy templates (JSON, logging, Asio/Beast, GoogleTest), the engine's
# files the standard library's and ggml's headers. These targets compile a batch of files as one unit, so
# headers are parsed and templates instantiated once per batch instead of once per file; a batch of
# 32 makes most libraries one unit and the engine seven, which a two-core build still runs side by
# side, and an edit rebuilds no more than one batch. Names at
# file scope, unnamed namespaces included, must then differ between the files of a target: a shared
# constant or helper belongs in a header.
function(tolva_batch_sources)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY UNITY_BUILD ON)
      set_property(TARGET ${target} PROPERTY UNITY_BUILD_BATCH_SIZE 32)
    endif()
  endforeach()
endfunction()
