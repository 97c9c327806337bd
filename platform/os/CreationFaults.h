// Injected failures of kernel-object creation, for tests.
//
// Mutex, event and thread creation fail so rarely that their failure paths could not be tested
// otherwise: a test arms one failure of one kind of object with the errno value it wants, and the
// next creation of that kind on any thread takes it and fails with that value.
//
// Threads: any thread; the armed failure is taken by exactly one creation.
#pragma once

namespace tvx
{

enum EOsObjectKind : int
{
    ookMutex = 0,
    ookEvent = 1,
    ookThread = 2,
};

// Arms the next creation of eKind to fail with iError (a positive errno value); 0 disarms.
void OsInjectCreationFailure(EOsObjectKind eKind, int iError);

// Called by the creators: the armed errno value for eKind, which is disarmed, or 0.
int OsTakeInjectedCreationFailure(EOsObjectKind eKind);

} // namespace tvx
