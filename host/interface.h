// Everything that crosses between an effect library and its host.
#pragma once

#include "entry.h"
#include "params.h"
#include "records.h"
#include "services.h"
#include "string_table.h"
