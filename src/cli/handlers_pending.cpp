// Stubs for the handlers whose commands are not implemented yet: one per
// function, so moving a handler into its real module deletes exactly one stub.
// Every handler is implemented at present.
#include "cli/handlers.h"
