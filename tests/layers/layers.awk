# The layers of src/, lowest first; a file may include and call only its own
# layer and those below. The rank of a top folder under src/ (main.cpp and its
# object main.cpp.o stand for themselves), or -1 for one that is in no layer.
#   platform        OS calls behind plain C++ interfaces
#   common          state directory, records, messaging
#   cli             grammar, parser, command values, help, argument-list builders
#   live            the live agents: their commands, the wrapper, the Spine
#   quill           the other command handlers (messaging, hooks, doctor), which use live
#   app, main.cpp   the handler table and dispatch, the entry point
function rank(layer) {
    if (layer == "platform") return 0
    if (layer == "common") return 1
    if (layer == "cli") return 2
    if (layer == "live") return 3
    if (layer == "quill") return 4
    if (layer == "app" || layer == "main.cpp" || layer == "main.cpp.o") return 5
    return -1
}
