#pragma once

#include "media/error.h"
#include "service/account.h"

namespace tamsel {

// The signed-in account: TAMSEL_SERVER (the origin of one of the regions) with TAMSEL_TOKEN.
// Fails with a sentence for the user that never repeats the token.
Result<Account> accountFromEnvironment();

} // namespace tamsel
