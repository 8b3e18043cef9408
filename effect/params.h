// The effect's nine parameters: their definitions, and the UI rule that greys Color Influence
// out while Render is Regular.
#pragma once

#include "abi/interface.h"
#include "obscurandelle/param_index.h"

// Handler of ParamsSetup: defines parameters 1 to 9 through addParam, in index order.
int32_t ParamsSetup(EffectInput* in, EffectOutput* out);

// Handler of UserChangedParam and UpdateParamsUi: Color Influence follows the Render value.
// Always ErrNone; a suite that cannot be had is reported in returnMessage.
int32_t UpdateColorInfluenceUi(EffectInput* in, EffectOutput* out, ParamRecord* params[]);
