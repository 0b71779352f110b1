// Preloaded into the agent's own executable by test_startup: every secret store job throws as it starts, a fault
// start-up does not expect, from its first step on. It lets a test see what the real program does when its start-up
// fails, without touching any store of the user's.
#include <qt6keychain/keychain.h>

#include <stdexcept>

void QKeychain::Job::start()
{
    throw std::runtime_error("the secret store crashed");
}
