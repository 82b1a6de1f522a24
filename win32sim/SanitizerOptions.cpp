// Run-time options of the sanitizers, built into every test program so that a finding always
// fails the run, however the program is started.
extern "C" const char* __asan_default_options()
{
    return "detect_stack_use_after_return=1:detect_leaks=1:halt_on_error=1:strict_string_checks=1";
}
extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}
extern "C" const char* __tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0";
}
