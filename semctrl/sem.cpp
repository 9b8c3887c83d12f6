#include "semctrl/sem.h"

#include "libipc/log.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

// The values the device's other processes use; the sets are shared with them.
static_assert(IPC_NOWAIT == 0x800 && SEM_UNDO == 0x1000);
static_assert(SETVAL == 16 && SETALL == 17 && IPC_RMID == 0);

static constexpr int SEM_MODE = 0666;
static constexpr int SEM_CREATE_FLAGS = IPC_CREAT | IPC_EXCL | SEM_MODE;

// semctl's fourth argument; the caller defines it (the C library does not).
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// Every operation passes exactly one record {number, operation, flags}.
static int sem_op_one(int id, int n, int op, int flags)
{
    struct sembuf one {};
    one.sem_num = static_cast<unsigned short>(n);
    one.sem_op = static_cast<short>(op);
    one.sem_flg = static_cast<short>(flags);
    return semop(id, &one, 1);
}

int sem_open(key_t key)
{
    return semget(key, 0, SEM_MODE);
}

int sem_get(key_t key)
{
    int id = sem_open(key);
    if (id >= 0) return id;
    id = semget(key, 1, SEM_CREATE_FLAGS);
    if (id < 0) return -1;
    if (sem_setval(id, 0, 1) < 0) return -1;
    return id;
}

int sem_create(key_t key, int n)
{
    int id = semget(key, n, SEM_CREATE_FLAGS);
    if (id < 0 && errno == EEXIST) return sem_open(key);
    return id;
}

int sem_create_private(void)
{
    int id = semget(IPC_PRIVATE, 1, SEM_CREATE_FLAGS);
    // Id 0 is a real set (the first one made in an IPC namespace gets it), so it is set as well.
    if (id >= 0 && sem_setval(id, 0, 1) < 0) return -1;
    return id;
}

int sem_setval(int id, int n, int value)
{
    union semun arg {};
    arg.val = value;
    return semctl(id, n, SETVAL, arg);
}

int sem_setall(int id, unsigned short *values)
{
    union semun arg {};
    arg.array = values;
    return semctl(id, 0, SETALL, arg);
}

int sem_remove(int id)
{
    return semctl(id, 0, IPC_RMID);
}

int sem_trylock(int id)
{
    return sem_trylock_n(id, 0);
}

int sem_trylock_n(int id, int n)
{
    return sem_op_one(id, n, -1, IPC_NOWAIT) < 0 ? -1 : 0;
}

int sem_lock(int id)
{
    return sem_lock_n(id, 0);
}

int sem_lock_n(int id, int n)
{
    return sem_op_one(id, n, -1, SEM_UNDO);
}

int sem_unlock(int id)
{
    return sem_unlock_n(id, 0);
}

int sem_unlock_n(int id, int n)
{
    return sem_op_one(id, n, +1, SEM_UNDO);
}

void semctrl_print_version(void)
{
    log_info("\nInit %s, Version %s, Build at %s %s\n", SEMCTRL_NAME, SEMCTRL_VERSION, __DATE__, __TIME__);
}
