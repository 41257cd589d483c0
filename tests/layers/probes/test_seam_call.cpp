// A test seam declared here and called: no header of it is read, the object calls it.
namespace foundation::testing {
class ScopedFetchTimeout {
public:
    explicit ScopedFetchTimeout(double seconds);
    ~ScopedFetchTimeout();
};
} // namespace foundation::testing

void shortenEveryFetch()
{
    foundation::testing::ScopedFetchTimeout shorter(0.1);
}
