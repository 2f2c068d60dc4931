// The command-line tool as a library: tests drive it without a process.
#pragma once
