// Injected failures of kernel-object creation, for tests.
//
// Mutex, event and thread creation fail so rarely that their failure paths could not be tested
// otherwise: a test arms one failure with the errno value it wants, and the next creation on any
// thread takes it and fails with that value.
//
// Threads: any thread; the armed failure is taken by exactly one creation.
#pragma once

namespace tvx
{

// Arms the next creation to fail with iError (a positive errno value); 0 disarms.
void OsInjectCreationFailure(int iError);

// Called by the creators: the armed errno value, which is disarmed, or 0.
int OsTakeInjectedCreationFailure();

} // namespace tvx
