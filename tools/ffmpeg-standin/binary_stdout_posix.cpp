namespace zc::standin {
void binaryStdout() {}
}  // namespace zc::standin
