#pragma once
// Process semaphores: System V sets found by fixed keys. Every set the upgrader uses holds one
// semaphore (number 0); value 1 means free, 0 taken. Nothing here logs: a failure is the -1 of the
// system call (errno set) and the caller reports it.

#include <sys/types.h>

inline constexpr char SEMCTRL_NAME[] = "semctrl";
inline constexpr char SEMCTRL_VERSION[] = "1.0.0.2";

// Keys of the sets the upgrader takes.
inline constexpr key_t SEM_KEY_SAVE_FILE = 0xB012;        // cfg_semid: the configuration savers
inline constexpr key_t SEM_KEY_UPGRADER_PROCESS = 0xC002; // one /basic/bin/upgrader at a time
inline constexpr key_t SEM_KEY_UPGRADER_TOOL = 0xC003;    // one /tmp/upgrader_tool at a time
inline constexpr key_t SEM_KEY_BURN_FLASH = 0xC004;       // one flash writer
inline constexpr key_t SEM_KEY_MEMORY = 0xA130;           // the shared-memory segment's owner

// Opens the set of key, or creates it with one semaphore set to 1 (free). An existing set keeps its
// value. Returns the set id, or -1 when creating or setting fails; a process that loses a creation
// race to another gets -1 too (IPC_EXCL) and does not retry the open.
int sem_get(key_t key);
// Opens an existing set (semget with no creation). Returns the id or -1. A C++ overload beside the
// POSIX named-semaphore call of the same name, which takes a path.
int sem_open(key_t key);
// Creates a set of n semaphores, or opens it when it exists; sets no value. Returns the id or -1.
int sem_create(key_t key, int n);
// Creates a private set of one semaphore set to 1. Returns the id, or -1.
int sem_create_private(void);

int sem_setval(int id, int n, int value);       // semctl SETVAL; returns its result
int sem_setall(int id, unsigned short *values); // semctl SETALL, one value per semaphore
int sem_remove(int id);                         // semctl IPC_RMID

// Takes semaphore 0 (or n) without waiting and without undo: the unit stays taken after the process
// ends. Returns 0, or -1 when it is taken or the id is invalid.
int sem_trylock(int id);
int sem_trylock_n(int id, int n);
// Takes semaphore 0 (or n), waiting without limit, with undo: the kernel gives it back when the
// process ends. Returns the semop result.
int sem_lock(int id);
int sem_lock_n(int id, int n);
// Gives back one unit of semaphore 0 (or n), with undo. Returns the semop result.
int sem_unlock(int id);
int sem_unlock_n(int id, int n);

// Logs the library's banner (name, version, build date and time) at Info.
void semctrl_print_version(void);
