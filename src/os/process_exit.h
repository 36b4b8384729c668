#pragma once
// Ends the process from quit, exit and the service watchdog. Output is
// flushed, then _exit: no static destructor runs while another thread
// may still use the state it would tear down.
[[noreturn]] void os_exit_process(int status);
