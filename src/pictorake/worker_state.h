// What one worker thread keeps from task to task: the deflate engine's state
// (its compressors and decompressor, which cost more to set up than a small
// picture costs to pack). A work_pool owns one for each of its workers and
// hands it to every task and shared item that worker runs; nothing else
// touches it meanwhile.
#ifndef PICTORAKE_WORKER_STATE_H
#define PICTORAKE_WORKER_STATE_H

#include <base/deflate.h>

class worker_state
{
public:
	worker_state() = default;
	~worker_state() { pack_state_free(m_deflate); }
	worker_state(const worker_state &) = delete;
	worker_state &operator=(const worker_state &) = delete;

	// The deflate state, made on first use; null when it cannot be had (the
	// engine then makes one for each call, which only costs time).
	pack_state *deflate()
	{
		if(!m_deflate)
			m_deflate = pack_state_new();
		return m_deflate;
	}
	// Gives back everything kept; made again on the next use.
	void trim()
	{
		pack_state_free(m_deflate);
		m_deflate = nullptr;
	}

private:
	pack_state *m_deflate = nullptr;
};

#endif
