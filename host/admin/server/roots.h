// The root objects of the two generations, as the class factory creates them.
#pragma once

#include "platform/com_types.h"

namespace admin {

HRESULT CreateRoot2000(REFIID riid, void** ppvObject);
HRESULT CreateRoot2004(REFIID riid, void** ppvObject);

}  // namespace admin
