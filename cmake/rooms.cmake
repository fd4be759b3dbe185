# The rooms of the tree and what each may use: DESIGN.md, "Rooms", shows
# this table, and the build holds both to it (cmake/check_rooms.cmake checks
# every #include "..." of the rooms against it, and DESIGN.md's table
# against this one; koru_check_room_links, at the end of the configuration,
# checks each room's library against it).
#
# koru_room(<folder> [TARGET <library>] [USES <folder>...]): the files of
# <folder> that are in no deeper room form one room, built as <library>,
# which may include its own files and those of the rooms it USES, nothing
# else. tests/ and bench/ are in no room: they may use every room, and no
# room may use them.

set(KORU_ROOMS "")

macro(koru_room folder)
  cmake_parse_arguments(_room "" "TARGET" "USES" ${ARGN})
  list(APPEND KORU_ROOMS ${folder})
  string(REPLACE "/" "_" _room_key "${folder}")
  set(KORU_ROOM_TARGET_${_room_key} "${_room_TARGET}")
  set(KORU_ROOM_USES_${_room_key} "${_room_USES}")
endmacro()

koru_room(common                TARGET common)
koru_room(platform/api          TARGET platform_api        USES common)
koru_room(platform/base         TARGET platform_base)
koru_room(platform/wire         TARGET platform_wire       USES platform/base)
koru_room(platform/kernel       TARGET platform_kernel     USES platform/api platform/base common)
koru_room(platform/keys         TARGET platform_keys       USES platform/api platform/base common)
koru_room(platform/calls        TARGET platform_calls      USES platform/api platform/wire platform/base common)
koru_room(platform/client       TARGET platform_client     USES platform/kernel platform/wire platform/base)
koru_room(platform/server/vt    TARGET platform_vt         USES platform/base)
koru_room(platform/server/video TARGET platform_video      USES platform/server/vt platform/base)
koru_room(platform/server/tty   TARGET platform_tty        USES platform/server/video platform/server/vt platform/base common)
koru_room(platform/pty_holder   TARGET platform_pty_holder USES platform/kernel)
koru_room(platform/server       TARGET platform_server     USES platform/server/tty platform/server/video platform/server/vt
                                                                platform/pty_holder platform/keys platform/kernel platform/wire
                                                                platform/api platform/base common)
koru_room(platform/launch       TARGET platform_launch     USES platform/server platform/server/vt platform/client platform/calls
                                                                platform/kernel platform/wire platform/api platform/base)
koru_room(koru                  TARGET koru_core           USES platform/client platform/api platform/base common)
koru_room(nima                  TARGET nima_state          USES platform/api platform/base common)
koru_room(nima/calc             TARGET nima_calc           USES nima platform/api platform/base common)
koru_room(nima/popup            TARGET nima_popup          USES nima/calc nima platform/api platform/base common)
koru_room(nima/monitor          TARGET nima_monitor        USES nima/popup nima/calc nima platform/api platform/base common)
koru_room(reduro                                           USES nima/calc platform/base)

# The room of a path (a file or an included name, from the top of the
# tree): the deepest room folder it lies in; "" for none.
function(koru_room_of path out)
  set(best "")
  string(LENGTH "" best_len)
  foreach(room IN LISTS KORU_ROOMS)
    string(LENGTH "${room}/" len)
    string(SUBSTRING "${path}" 0 ${len} head)
    if(head STREQUAL "${room}/" AND len GREATER best_len)
      set(best "${room}")
      set(best_len ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Each room's library links only its own room's libraries and those of the
# rooms it USES (at configure time, once every target exists).
function(koru_check_room_links)
  set(problems "")
  set(by_target "")
  foreach(room IN LISTS KORU_ROOMS)
    string(REPLACE "/" "_" key "${room}")
    if(KORU_ROOM_TARGET_${key})
      set(room_of_target_${KORU_ROOM_TARGET_${key}} "${room}")
    endif()
  endforeach()
  foreach(room IN LISTS KORU_ROOMS)
    string(REPLACE "/" "_" key "${room}")
    set(target "${KORU_ROOM_TARGET_${key}}")
    if(NOT target OR NOT TARGET ${target})
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    set(linked "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(linked ${target} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    set(items ${linked} ${interface})
    list(REMOVE_DUPLICATES items)
    foreach(item IN LISTS items)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(item MATCHES "^[A-Za-z0-9_-]+$" AND DEFINED room_of_target_${item})
        set(used "${room_of_target_${item}}")
        if(NOT used STREQUAL room AND NOT used IN_LIST KORU_ROOM_USES_${key})
          list(APPEND problems "${target} (${room}) links ${item} (${used}), which ${room} may not use")
        endif()
      endif()
    endforeach()
  endforeach()
  if(problems)
    string(REPLACE ";" "\n  " text "${problems}")
    message(FATAL_ERROR "The rooms' rule is broken: DESIGN.md, \"Rooms\", says what each room may use.\n  ${text}")
  endif()
endfunction()

# What a program links, whole: its libraries, theirs, and the platform it
# names (KORU_PLATFORM).
function(koru_link_closure target out)
  set(seen "")
  set(todo ${target})
  get_target_property(platform ${target} KORU_PLATFORM)
  if(platform)
    list(APPEND todo ${platform})
  endif()
  while(todo)
    list(POP_FRONT todo item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(type ${item} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(linked ${item} LINK_LIBRARIES)
      if(linked)
        list(APPEND todo ${linked})
      endif()
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND todo ${interface})
    endif()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# A program that must not link these (nima: the server and libvterm).
function(koru_check_program_without target)
  koru_link_closure(${target} closure)
  foreach(item IN LISTS ARGN)
    if(item IN_LIST closure)
      message(FATAL_ERROR "The rooms' rule is broken: ${target} links ${item} (DESIGN.md, \"Rooms\": no program but koru links the server)")
    endif()
  endforeach()
endfunction()
