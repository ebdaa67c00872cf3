// Prints how long a response body of 16 MiB takes to collect, in the pieces of
// 16 KiB that libcurl hands over. Not a test: run it from an optimised build
// (linux-release preset), e.g. build/linux-release/tests/link/bench_body.
#include "link/http.h"
#include "link/link_internal.h"

#include <chrono>
#include <cstdio>
#include <vector>

int main()
{
    const size_t piece_size = 16 * 1024;
    const size_t total = 16u << 20;
    std::vector<char> piece(piece_size, 'A');
    for (int round = 0; round < 3; ++round) {
        HttpResponse response{};
        auto start = std::chrono::steady_clock::now();
        for (size_t done = 0; done < total; done += piece_size)
            collect_body(piece.data(), 1, piece_size, &response);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printf("collect 16 MiB in 16 KiB pieces: %.3f s (%zu bytes)\n", seconds, response.size);
        release_response_body(&response);
    }
    return 0;
}
