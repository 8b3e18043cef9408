// Everything that crosses between an effect library and its host.
#pragma once

#include "abi/entry.h"
#include "abi/params.h"
#include "abi/records.h"
#include "abi/service_rules.h"
#include "abi/services.h"
#include "abi/string_table.h"
