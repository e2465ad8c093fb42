# Fails when a library includes a header of a library above it, or when
# include/ or the platform stand-ins include the product.
#
#   cmake -DKORU_SOURCE_DIR=<checkout> -DKORU_STAMP=<file> -P koru_layering.cmake
#
# The libraries, bottom up. Each may include only those before it, plus
# include/ ("koru/") and the stand-ins' headers.
set(order platform formats diagnostics installer network manager service)
# Folders below every library: they include no library at all.
set(base_dirs include host/include host/src host/tools)

set(faults "")
function(scan dir allowed)
  file(GLOB_RECURSE files ${KORU_SOURCE_DIR}/${dir}/*.h ${KORU_SOURCE_DIR}/${dir}/*.cpp)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*$" "\\1" target "${line}")
      list(FIND order ${target} idx)
      if(idx EQUAL -1)
        continue()  # koru/, wex/, qnx/, emmc/, unit/: below every library
      endif()
      list(FIND allowed ${target} ok)
      if(ok EQUAL -1)
        file(RELATIVE_PATH rel ${KORU_SOURCE_DIR} ${f})
        string(APPEND faults "  ${rel}: ${line}\n")
      endif()
    endforeach()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

set(below "")
foreach(lib ${order})
  list(APPEND below ${lib})
  scan(${lib} "${below}")
endforeach()
foreach(dir ${base_dirs})
  scan(${dir} "")
endforeach()

if(faults)
  message(FATAL_ERROR "A library includes one above it (order: ${order}):\n${faults}")
endif()
if(KORU_STAMP)
  file(TOUCH ${KORU_STAMP})
endif()
