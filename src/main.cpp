// tolva_app: the menu-bar recorder. The window shell and the features arrive module by module.
#include <cstdio>

int main() {
    std::fprintf(stderr, "[tolva/start] tolva_app starting\n");
    return 0;
}
