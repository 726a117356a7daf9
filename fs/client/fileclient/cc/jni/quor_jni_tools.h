// The registry of get arenas handed to Java (arenaAddr), so that FreeArena
// frees only an arena this library handed out and has not freed yet.
// Threading: any thread; one mutex, held for the table change only.
#pragma once

namespace quor {
namespace fs {

// Records an arena address handed to Java (an address may be recorded
// more than once if it is reused after a free; each free takes one).
void RegisterArena(long arena);
// Takes one record of the address back; false when none is live.
bool TakeArena(long arena);

}  // namespace fs
}  // namespace quor
