#include <cstdio>

int main(int, char**) {
    std::fputs("このビルドにはまだ取り込み機能がありません。\n", stderr);
    return 1;
}
