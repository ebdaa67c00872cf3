/* The smallest library: what matters is the program headers the linker
   writes for it. */
int stack_fixture_answer(void)
{
    return 42;
}
