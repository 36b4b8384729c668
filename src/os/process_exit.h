#pragma once
// Ends the process from quit, exit and the service watchdog. Output is
// flushed, then _exit: no static destructor runs while another thread
// may still use the state it would tear down.
[[noreturn]] void os_exit_process(int status);

// For another thread than the one running commands (the watchdog): takes no
// stream lock, which a command blocked in a write to a stalled pipe may hold.
// Standard output and error are unbuffered, so nothing is lost.
[[noreturn]] void os_exit_process_at_once(int status);
