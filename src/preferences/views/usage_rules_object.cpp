#include "preferences/views/usage_rules_object.h"
