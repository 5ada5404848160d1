// The process-wide update state; see update_state.h.
#include "protocol/update_state.h"

UpdateState gUpdateState = {};
