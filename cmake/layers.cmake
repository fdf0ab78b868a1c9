# The layers of the tree and what each may include. A lower layer never includes a higher one:
# p2p knows nothing of the product, the engines of core know nothing of the node, and the node
# knows nothing of the desktop shell.
#
# Each rule names a layer, the files that belong to it (folders, or single files listed with
# their extension) and the prefixes of the project headers those files may include. A file
# belongs to the first rule that names it. Used at configure time by CMakeLists.txt, and
# as a test (`cmake -DSOURCE_DIR=... -P cmake/layers.cmake`) so that an include added since
# the last configure is caught too.

set(PYLON_LAYERS
  "p2p/base|p2p/base|p2p/base/ p2p/pb/"
  "p2p/proto|p2p/proto|p2p/base/ p2p/proto/ p2p/pb/"
  "p2p/net|p2p/net|p2p/base/ p2p/proto/ p2p/pb/ p2p/net/"
  "p2p/host|p2p/host|p2p/"
  "p2p/relay|p2p/relay|p2p/"
  # The DHT client: its codec and routing table need only p2p/base, its lookups the host.
  "p2p/kad|p2p/kad|p2p/"
  "p2p/dcutr|p2p/dcutr|p2p/"
  # The node's glue of each subsystem: members of Node, compiled into `core`.
  "core|core/log/sessionlog.cpp core/share/share.cpp core/share/serve_admission.hpp core/share/serve_session.hpp core/sftp/sftp_serve.cpp core/webdav/webdav_serve.cpp|p2p/ core/"
  "core_base|core/base core/log|p2p/base/ core/base/ core/log/"
  "core_codecs|core/wire/client.hpp core/wire/client.cpp core/clip/clipboard_item.hpp core/clip/clip_json.hpp core/clip/clip_json.cpp core/clip/clip_frame.hpp core/clip/clip_frame.cpp core/clip/clip_rules.hpp core/clip/clip_rules.cpp core/sync/sync_msg.hpp core/sync/sync_msg.cpp core/pairing/pair_messages.hpp core/pairing/pair_messages.cpp core/connectivity/broker_wire.hpp core/connectivity/broker_wire.cpp|p2p/base/ core/base/ core/log/ core/wire/client.hpp core/clip/ core/sync/sync_msg.hpp core/pairing/pair_messages.hpp core/connectivity/broker_wire.hpp"
  # Image decoding, resampling and encoding for thumbnails; knows nothing of the shell.
  "core_image|core/image|p2p/base/ core/image/"
  "core_serving|core/share core/sftp core/webdav|p2p/base/ core/base/ core/log/ core/share/ core/sftp/ core/webdav/"
  "core|core|p2p/ core/"
  "app|app|p2p/ core/ app/"
)

# Walks the rules in order and sets, for every rule i, `rule<i>_layer`, `rule<i>_files` (the
# files it claims, relative to `root`, those of earlier rules taken out) and `rule<i>_allowed`
# in the caller's scope, plus `rule_count`.
macro(pylon_walk_layers root)
  set(_claimed)
  set(rule_count 0)
  foreach(_rule IN LISTS PYLON_LAYERS)
    string(REPLACE "|" ";" _parts "${_rule}")
    list(GET _parts 0 _layer)
    list(GET _parts 1 _members)
    list(GET _parts 2 _allowed)
    separate_arguments(_members)
    separate_arguments(_allowed)
    set(_files)
    foreach(_m IN LISTS _members)
      if(_m MATCHES "\\.(cpp|hpp)$")
        list(APPEND _files ${_m})
      else()
        file(GLOB_RECURSE _found RELATIVE ${root} ${root}/${_m}/*.cpp ${root}/${_m}/*.hpp)
        list(APPEND _files ${_found})
      endif()
    endforeach()
    list(REMOVE_ITEM _files ${_claimed} "")
    list(APPEND _claimed ${_files})
    set(rule${rule_count}_layer ${_layer})
    set(rule${rule_count}_files ${_files})
    set(rule${rule_count}_allowed ${_allowed})
    math(EXPR rule_count "${rule_count} + 1")
  endforeach()
endmacro()

# The files of the layer `name` (sources and headers, relative to `root`).
function(pylon_layer_files root name out)
  pylon_walk_layers(${root})
  set(result)
  math(EXPR last "${rule_count} - 1")
  foreach(i RANGE ${last})
    if(rule${i}_layer STREQUAL name)
      list(APPEND result ${rule${i}_files})
    endif()
  endforeach()
  list(SORT result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Checks every rule; fails with the list of includes that reach up.
function(pylon_check_layers root)
  pylon_walk_layers(${root})
  set(problems)
  math(EXPR last "${rule_count} - 1")
  foreach(i RANGE ${last})
    foreach(f IN LISTS rule${i}_files)
      file(STRINGS ${root}/${f} includes REGEX "^#include \"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" inc "${line}")
        set(ok FALSE)
        foreach(prefix IN LISTS rule${i}_allowed)
          string(FIND "${inc}" "${prefix}" at)
          if(at EQUAL 0)
            set(ok TRUE)
            break()
          endif()
        endforeach()
        if(NOT ok)
          list(APPEND problems "${f} (${rule${i}_layer}) includes ${inc}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Includes that cross the layers (see cmake/layers.cmake):\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND SOURCE_DIR)
  pylon_check_layers(${SOURCE_DIR})
endif()
