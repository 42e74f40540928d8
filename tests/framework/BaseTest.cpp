/*
 * Tests the reference counting that vesk::P does on CBase objects. The helper classes report their
 * destruction through an int owned by the test, so a test reads that counter while references come
 * and go and can tell an early, missing or double deletion apart. Compile-time probes check which
 * classes a plain new expression accepts. The counter is declared before the pointers in each
 * test, because a destructor still writes to it when the last pointer goes out of scope.
 */
#include <framework/Base.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using vesk::CBase;
using vesk::IBase;
using vesk::P;

/// A counted object that records its destruction in a counter owned by the test.
class CTracked : public CBase {
public:
    // Taking next by value and moving it lets a caller's temporary hand over its reference, so
    // this object becomes the sole owner of the next one.
    explicit CTracked(int* destroyed, P<CTracked> next = nullptr)
        : destroyed(destroyed), next(std::move(next))
    {
    }
    ~CTracked() override { ++*destroyed; }

    int* destroyed;
    P<CTracked> next;
};

class CHeapOnly : public vesk::TRequireNewAlloc<CBase> {
public:
    explicit CHeapOnly(int* destroyed) : destroyed(destroyed) {}
    ~CHeapOnly() override { ++*destroyed; }

    int* destroyed;
};

/// Counts its deleteThis calls before deleting itself.
class CCustomDelete : public CBase {
public:
    explicit CCustomDelete(int* deletions) : deletions(deletions) {}

protected:
    // The method is const but may still count, since only the pointer is const here, not the int
    // it points to. The base call does the actual deletion.
    void deleteThis() const noexcept override
    {
        ++*deletions;
        CBase::deleteThis();
    }

private:
    int* deletions;
};

// Picked when the new expression in the specialization below is ill-formed. The probe passes
// nullptr, so a class under test needs a constructor callable with just that.
template <class T, class = void>
struct AllowsPlainNew : std::false_type {};
template <class T>
struct AllowsPlainNew<T, std::void_t<decltype(new T(nullptr))>> : std::true_type {};

template <class T, class = void>
struct AllowsArrayNew : std::false_type {};
template <class T>
struct AllowsArrayNew<T, std::void_t<decltype(new T[1]{T(nullptr)})>> : std::true_type {};

static_assert(!AllowsPlainNew<CHeapOnly>::value, "heap-only objects come from RawNew only");
static_assert(!AllowsArrayNew<CHeapOnly>::value, "heap-only objects come from RawNew only");
// Guards the probes themselves: if they were false for every class, the two assertions above would
// hold without proving anything.
static_assert(AllowsPlainNew<CTracked>::value, "plain CBase objects may use new");

TEST(PointerTest, LastReferenceDestroysExactlyOnce)
{
    int destroyed = 0;
    {
        P<CTracked> first = vesk::makeNew<CTracked>(&destroyed);
        {
            P<CTracked> copy = first;
            P<IBase> asBase = first;
            EXPECT_EQ(first, copy);
            EXPECT_EQ(asBase.get(), static_cast<IBase*>(first.get()));
        }
        EXPECT_EQ(0, destroyed);
        P<CTracked> moved = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(0, destroyed);
    }
    EXPECT_EQ(1, destroyed);
}

TEST(PointerTest, SelfAssignmentKeepsTheOnlyReference)
{
    int destroyed = 0;
    P<CTracked> only = vesk::makeNew<CTracked>(&destroyed);
    P<CTracked>& alias = only;
    only = alias;
    EXPECT_EQ(0, destroyed);
    // A raw pointer to the object already held: releasing first would drop the count from 1 to 0
    // and destroy it before it is taken again.
    only = alias.get();
    EXPECT_EQ(0, destroyed);
    only = std::move(alias);
    EXPECT_EQ(0, destroyed);
    ASSERT_TRUE(only);
    EXPECT_EQ(&destroyed, only->destroyed);
    only.reset();
    EXPECT_EQ(1, destroyed);
    EXPECT_FALSE(only);
}

TEST(PointerTest, AssignmentTakesTheNewReferenceBeforeReleasingTheOld)
{
    // The old object holds the only other reference to the new one: releasing the old first
    // would destroy the new object before it is taken.
    const auto assignments = {
        +[](P<CTracked>& p) { p = p->next; },
        +[](P<CTracked>& p) { p = p->next.get(); },
    };
    // The unary plus turns each lambda into a plain function pointer, which gives the list a
    // single element type.
    for (auto assign : assignments) {
        int destroyedOuter = 0;
        int destroyedInner = 0;
        P<CTracked> p = vesk::makeNew<CTracked>(&destroyedOuter,
                                                vesk::makeNew<CTracked>(&destroyedInner));
        assign(p);
        EXPECT_EQ(1, destroyedOuter);
        EXPECT_EQ(0, destroyedInner);
        ASSERT_TRUE(p);
        EXPECT_EQ(&destroyedInner, p->destroyed);
        p = nullptr;
        EXPECT_EQ(1, destroyedInner);
    }
}

TEST(PointerTest, CountIsAtomicAcrossThreads)
{
    int destroyed = 0;
    P<CTracked> shared = vesk::makeNew<CTracked>(&destroyed);
    std::vector<std::thread> threads;
    // 8 threads times 20000 rounds times 2 pointers makes 320000 references taken and dropped. A
    // lost update would tend to show as an early destruction or as none at the end.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i) {
                P<CTracked> copy = shared;
                P<IBase> other = copy;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, destroyed);
    shared = nullptr;
    EXPECT_EQ(1, destroyed);
}

TEST(CountedObjectTest, CopyHasACountOfItsOwn)
{
    int destroyed = 0;
    P<CTracked> original = vesk::makeNew<CTracked>(&destroyed);
    {
        // The copy also duplicates the counter's address, so both objects report to the same int:
        // 1 after the copy goes, 2 after the original.
        P<CTracked> copy = vesk::makeNew<CTracked>(*original);
        EXPECT_NE(original, copy);
    }
    EXPECT_EQ(1, destroyed); // the copy went with its only reference
    ASSERT_TRUE(original);
    original = nullptr;
    EXPECT_EQ(2, destroyed);
}

TEST(CountedObjectTest, HeapOnlyObjectsComeFromRawNew)
{
    int destroyed = 0;
    {
        P<CHeapOnly> object(new (vesk::RawNew) CHeapOnly(&destroyed));
        P<IBase> asBase = object;
        object->checkCastAllowed(typeid(CHeapOnly));
    }
    EXPECT_EQ(1, destroyed);
}

TEST(CountedObjectTest, LastReleaseGoesThroughDeleteThis)
{
    int deletions = 0;
    {
        // Held as IBase, so the count of 1 also shows that the release reaches the override
        // through the base interface.
        P<IBase> object = vesk::makeNew<CCustomDelete>(&deletions);
        P<IBase> copy = object;
    }
    EXPECT_EQ(1, deletions);
}

} // namespace
