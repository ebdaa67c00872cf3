/* A DLL with nothing in it: the loader only has to find it. */
__declspec(dllexport) int search_fixture(void)
{
    return 1;
}
