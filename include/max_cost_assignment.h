#ifndef MAX_COST_ASSIGNMENT_H
#define MAX_COST_ASSIGNMENT_H

// Integer score matrix and the maximum-score assignment both trackers use to
// pair the detections of a frame with their live tracks. Header code: the face
// and the object tracker build it into their libraries from here.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

// Contract checks of Matrix: a failure stops the process with the condition's
// text, since a tracker indexing outside its matrix is a bug, not an input.
#define ZV_MATRIX_CHECK(cond)                          \
    do {                                               \
        if (!(cond)) {                                 \
            std::fprintf(stderr, "%s\n", #cond);       \
            std::abort();                              \
        }                                              \
    } while (0)

// A rows x columns matrix, each row its own heap array. A matrix may carry
// non-zero counts without storage (built with a zero count); it gets storage
// from zeroPaddingToSquare or from a resize to two non-zero counts.
template <typename T>
class Matrix {
public:
    Matrix(uint32_t rows, uint32_t columns) { resize(rows, columns, 0); }

    Matrix(const Matrix<T>& other)
    {
        if (other.m_matrix == nullptr)
            return; // counts are not kept without storage
        resize(other.m_rows, other.m_columns, 0);
        for (uint32_t i = 0; i < m_rows; ++i)
            std::copy(other.m_matrix[i], other.m_matrix[i] + m_columns, m_matrix[i]);
    }

    Matrix<T>& operator=(const Matrix<T>& other)
    {
        Matrix<T> copy(other);
        std::swap(m_matrix, copy.m_matrix);
        std::swap(m_rows, copy.m_rows);
        std::swap(m_columns, copy.m_columns);
        return *this;
    }

    ~Matrix() { release(); }

    // Two non-zero counts: a fresh matrix is all zeros; an existing one keeps
    // its overlapping top-left block and fills the rest with `fill`. A zero
    // count leaves a matrix without storage that carries the counts.
    void resize(uint32_t rows, uint32_t columns, T fill = 0)
    {
        if (rows != 0 && columns != 0) {
            if (m_matrix == nullptr) {
                m_matrix = allocate(rows, columns, T());
                m_rows = rows;
                m_columns = columns;
                clear();
            } else {
                T** block = allocate(rows, columns, fill);
                const uint32_t keep_rows = std::min(rows, m_rows);
                const uint32_t keep_columns = std::min(columns, m_columns);
                for (uint32_t i = 0; i < keep_rows; ++i)
                    std::copy(m_matrix[i], m_matrix[i] + keep_columns, block[i]);
                release();
                m_matrix = block;
            }
        } else {
            // Storage that no longer matches the counts would be freed by the
            // wrong row count later.
            release();
        }
        m_rows = rows;
        m_columns = columns;
    }

    void clear()
    {
        ZV_MATRIX_CHECK(m_matrix != nullptr);
        for (uint32_t i = 0; i < m_rows; ++i)
            std::fill(m_matrix[i], m_matrix[i] + m_columns, T());
    }

    T& operator()(uint32_t x, uint32_t y)
    {
        ZV_MATRIX_CHECK(x < m_rows);
        ZV_MATRIX_CHECK(y < m_columns);
        ZV_MATRIX_CHECK(m_matrix != nullptr);
        return m_matrix[x][y];
    }

    const T& operator()(uint32_t x, uint32_t y) const
    {
        ZV_MATRIX_CHECK(x < m_rows);
        ZV_MATRIX_CHECK(y < m_columns);
        ZV_MATRIX_CHECK(m_matrix != nullptr);
        return m_matrix[x][y];
    }

    uint32_t rows() const { return m_rows; }
    uint32_t columns() const { return m_columns; }
    uint32_t smallerDimension() const { return std::min(m_rows, m_columns); }
    bool hasStorage() const { return m_matrix != nullptr; }

    // Adds zero rows or zero columns until the matrix is square; a matrix
    // without storage becomes a square of zeros.
    void zeroPaddingToSquare()
    {
        if (m_rows == m_columns)
            return;
        const uint32_t n = std::max(m_rows, m_columns);
        T** block = allocate(n, n, T());
        if (m_matrix != nullptr) {
            for (uint32_t i = 0; i < m_rows; ++i)
                std::copy(m_matrix[i], m_matrix[i] + m_columns, block[i]);
        }
        release();
        m_matrix = block;
        m_rows = n;
        m_columns = n;
    }

private:
    static T** allocate(uint32_t rows, uint32_t columns, T fill)
    {
        T** block = new T*[rows]();
        try {
            for (uint32_t i = 0; i < rows; ++i) {
                block[i] = new T[columns];
                std::fill(block[i], block[i] + columns, fill);
            }
        } catch (...) {
            for (uint32_t i = 0; i < rows; ++i)
                delete[] block[i];
            delete[] block;
            throw;
        }
        return block;
    }

    void release()
    {
        if (m_matrix == nullptr)
            return;
        for (uint32_t i = 0; i < m_rows; ++i)
            delete[] m_matrix[i];
        delete[] m_matrix;
        m_matrix = nullptr;
    }

    T** m_matrix = nullptr;
    uint32_t m_rows = 0;
    uint32_t m_columns = 0;
};

namespace Util {

// Maximum-score assignment on a square matrix by the labelled Hungarian
// method with slacks, O(n^3). Entry i is the column given to row i; every row
// gets a distinct column. The scan orders are fixed so that ties between
// assignments of equal total always resolve the same way.
inline std::vector<int32_t> max_cost_assignment(const Matrix<int>& cost)
{
    const Matrix<int> copy(cost);
    if (copy.smallerDimension() == 0)
        return {};
    const int n = static_cast<int>(copy.columns());
    // Flat scores: the search reads each element many times.
    std::vector<int> score(static_cast<size_t>(n) * n);
    for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
            score[static_cast<size_t>(x) * n + y] = copy(x, y);
    auto at = [&](int x, int y) { return score[static_cast<size_t>(x) * n + y]; };

    std::vector<int32_t> xy(n, -1), yx(n, -1);
    std::vector<int> lx(n, 0), ly(n, 0);
    for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
            lx[x] = std::max(lx[x], at(x, y));

    std::vector<int> queue, prev(n), slack(n), slackx(n);
    std::vector<char> S(n), T(n);
    for (int phase = 0; phase < n; ++phase) {
        queue.clear();
        std::fill(S.begin(), S.end(), 0);
        std::fill(T.begin(), T.end(), 0);
        std::fill(slack.begin(), slack.end(), INT_MAX);
        std::fill(prev.begin(), prev.end(), -1);
        size_t head = 0;

        auto add_to_tree = [&](int x) {
            for (int y = 0; y < n; ++y) {
                const int value = lx[x] + ly[y] - at(x, y);
                if (value < slack[y]) {
                    slack[y] = value;
                    slackx[y] = x;
                }
            }
        };

        int root = 0;
        while (xy[root] != -1)
            ++root;
        queue.push_back(root);
        S[root] = 1;
        add_to_tree(root);

        int path_x = -1, path_y = -1;
        for (;;) {
            while (head < queue.size() && path_y < 0) {
                const int x = queue[head++];
                for (int y = 0; y < n; ++y) {
                    if (at(x, y) != lx[x] + ly[y] || T[y])
                        continue;
                    if (yx[y] == -1) {
                        path_x = x;
                        path_y = y;
                        break;
                    }
                    T[y] = 1;
                    const int x2 = yx[y];
                    queue.push_back(x2);
                    prev[x2] = x;
                    S[x2] = 1;
                    add_to_tree(x2);
                }
            }
            if (path_y >= 0)
                break;

            int delta = INT_MAX;
            for (int y = 0; y < n; ++y)
                if (!T[y])
                    delta = std::min(delta, slack[y]);
            for (int i = 0; i < n; ++i) {
                if (S[i])
                    lx[i] -= delta;
                if (T[i])
                    ly[i] += delta;
                else
                    slack[i] -= delta;
            }

            queue.clear();
            head = 0;
            for (int y = 0; y < n; ++y) {
                if (T[y] || slack[y] != 0)
                    continue;
                if (yx[y] == -1) {
                    path_x = slackx[y];
                    path_y = y;
                    break;
                }
                T[y] = 1;
                const int x2 = yx[y];
                if (!S[x2]) {
                    queue.push_back(x2);
                    prev[x2] = slackx[y];
                    S[x2] = 1;
                    add_to_tree(x2);
                }
            }
            if (path_y >= 0)
                break;
        }

        for (int cx = path_x, cy = path_y; cx != -1;) {
            const int matched = xy[cx];
            yx[cy] = cx;
            xy[cx] = cy;
            cx = prev[cx];
            cy = matched;
        }
    }
    return xy;
}

} // namespace Util

#endif // MAX_COST_ASSIGNMENT_H
