// A program that exists to carry a version resource for the version tests.
int main() {
    return 0;
}
