// Command loadgen drives an HTTP/1.1 server over keep-alive connections for
// the tile benchmarks and prints one JSON object of figures.
//
//	loadgen -port 8000 -paths tiles.txt -c 16 -addrs 1024 -seconds 5
//	loadgen -port 8000 -paths tiles.txt -c 16 -rounds 3 -flush-redis 127.0.0.1:6380
//
// Each connection is bound to its own loopback source address (127.20.0.1,
// 127.20.0.2, ...) and the -c concurrent requests take the connections in
// turn, so every address sends -addrs times fewer requests than the whole:
// per-address rate limits of the server are not what is measured.
//
// Duration mode: every request finishing inside the measured seconds (after
// an unmeasured warm-up) counts. Rounds mode: each round requests every path
// once, for at least -rounds rounds and -seconds of timed rounds; with
// -flush-redis the Redis database is emptied before each round, outside the
// timed part, so a caching server misses on every request.
//
// Everything is bounded: -max-seconds ends the run, each request has its own
// time-out, and the only addresses touched are the ones given (loopback).
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"
)

type options struct {
	host       string
	port       int
	pathsFile  string
	conc       int
	addrs      int
	seconds    float64
	warmup     float64
	rounds     int
	flushRedis string
	timeout    time.Duration
	maxSeconds float64
	headers    headerList
}

// headerList is the repeatable -header flag: extra request header lines.
type headerList []string

func (h *headerList) String() string { return strings.Join(*h, ", ") }

func (h *headerList) Set(v string) error {
	if !strings.Contains(v, ":") || strings.ContainsAny(v, "\r\n") {
		return fmt.Errorf("a header is one 'Name: value' line, not %q", v)
	}
	*h = append(*h, v)
	return nil
}

// conn is one keep-alive connection from one source address.
type conn struct {
	local *net.TCPAddr
	c     net.Conn
	r     *bufio.Reader
}

type answer struct {
	status  int
	hit     bool
	gzipped bool
	size    int
}

var errClosed = errors.New("server closed the connection")

func sourceAddress(i int) *net.TCPAddr {
	// 127.20.0.1 upwards, skipping .0 and .255 in the last octet.
	return &net.TCPAddr{IP: net.IPv4(127, byte(20+i/(254*256)), byte((i/254)%256), byte(1+i%254))}
}

func (k *conn) dial(o *options) error {
	d := net.Dialer{LocalAddr: k.local, Timeout: o.timeout}
	c, err := d.Dial("tcp", net.JoinHostPort(o.host, strconv.Itoa(o.port)))
	if err != nil {
		return err
	}
	if tc, ok := c.(*net.TCPConn); ok {
		tc.SetNoDelay(true)
	}
	k.c, k.r = c, bufio.NewReaderSize(c, 64<<10)
	return nil
}

func (k *conn) close() {
	if k.c != nil {
		k.c.Close()
		k.c, k.r = nil, nil
	}
}

// exchange sends one GET and reads its answer; a connection the server has
// closed while idle is opened again once.
func (k *conn) get(o *options, request []byte) (answer, error) {
	for attempt := 0; ; attempt++ {
		if k.c == nil {
			if err := k.dial(o); err != nil {
				return answer{}, err
			}
		}
		k.c.SetDeadline(time.Now().Add(o.timeout))
		a, keep, err := k.exchange(request)
		if err == nil {
			if !keep {
				k.close()
			}
			return a, nil
		}
		k.close()
		if attempt > 0 || !(errors.Is(err, errClosed) || errors.Is(err, io.EOF) || isReset(err)) {
			return answer{}, err
		}
	}
}

func isReset(err error) bool {
	return strings.Contains(err.Error(), "connection reset") || strings.Contains(err.Error(), "broken pipe")
}

func (k *conn) exchange(request []byte) (answer, bool, error) {
	if _, err := k.c.Write(request); err != nil {
		return answer{}, false, err
	}
	line, err := k.r.ReadSlice('\n')
	if err != nil {
		if err == io.EOF && len(line) == 0 {
			return answer{}, false, errClosed
		}
		return answer{}, false, err
	}
	fields := bytes.Fields(line)
	if len(fields) < 2 {
		return answer{}, false, fmt.Errorf("bad status line %q", line)
	}
	status, err := strconv.Atoi(string(fields[1]))
	if err != nil {
		return answer{}, false, fmt.Errorf("bad status line %q", line)
	}
	a := answer{status: status}
	length, chunked, keep := -1, false, true
	for {
		h, err := k.r.ReadSlice('\n')
		if err != nil {
			return answer{}, false, err
		}
		h = bytes.TrimRight(h, "\r\n")
		if len(h) == 0 {
			break
		}
		colon := bytes.IndexByte(h, ':')
		if colon < 0 {
			continue
		}
		name := strings.ToLower(string(bytes.TrimSpace(h[:colon])))
		value := string(bytes.TrimSpace(h[colon+1:]))
		switch name {
		case "content-length":
			length, _ = strconv.Atoi(value)
		case "transfer-encoding":
			chunked = strings.EqualFold(value, "chunked")
		case "connection":
			keep = !strings.EqualFold(value, "close")
		case "x-cache":
			a.hit = strings.EqualFold(value, "HIT")
		case "content-encoding":
			a.gzipped = strings.EqualFold(value, "gzip")
		}
	}
	if status == 204 || status == 304 || (status >= 100 && status < 200) {
		return a, keep, nil
	}
	switch {
	case chunked:
		for {
			sl, err := k.r.ReadSlice('\n')
			if err != nil {
				return answer{}, false, err
			}
			sl = bytes.TrimRight(sl, "\r\n")
			if i := bytes.IndexByte(sl, ';'); i >= 0 {
				sl = sl[:i]
			}
			n, err := strconv.ParseInt(string(sl), 16, 64)
			if err != nil {
				return answer{}, false, fmt.Errorf("bad chunk size %q", sl)
			}
			if _, err := k.r.Discard(int(n) + 2); err != nil { // data and its CRLF
				return answer{}, false, err
			}
			a.size += int(n)
			if n == 0 {
				break
			}
		}
	case length >= 0:
		if _, err := k.r.Discard(length); err != nil {
			return answer{}, false, err
		}
		a.size = length
	default:
		n, err := io.Copy(io.Discard, k.r)
		if err != nil {
			return answer{}, false, err
		}
		a.size, keep = int(n), false
	}
	return a, keep, nil
}

// tally is what one worker saw; merged at the end.
type tally struct {
	latencies []int64 // nanoseconds
	statuses  map[int]int
	hits      int
	gzipped   int // answers with Content-Encoding: gzip
	bytes     int64
	errors    int
	lastError string
	completed int // answers in the whole run, warm-up included
}

func newTally() *tally { return &tally{statuses: map[int]int{}} }

func (t *tally) add(a answer, took time.Duration) {
	t.latencies = append(t.latencies, int64(took))
	t.statuses[a.status]++
	if a.hit {
		t.hits++
	}
	if a.gzipped {
		t.gzipped++
	}
	t.bytes += int64(a.size)
}

func (t *tally) fail(err error) {
	t.errors++
	t.lastError = err.Error()
}

func (t *tally) merge(o *tally) {
	t.latencies = append(t.latencies, o.latencies...)
	for k, v := range o.statuses {
		t.statuses[k] += v
	}
	t.hits += o.hits
	t.gzipped += o.gzipped
	t.completed += o.completed
	t.bytes += o.bytes
	t.errors += o.errors
	if o.lastError != "" {
		t.lastError = o.lastError
	}
}

func requests(o *options, paths []string) [][]byte {
	out := make([][]byte, len(paths))
	for i, p := range paths {
		extra := ""
		for _, h := range o.headers {
			extra += h + "\r\n"
		}
		out[i] = []byte(fmt.Sprintf("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: kavu-loadgen\r\n%s\r\n", p, o.host, o.port, extra))
	}
	return out
}

// ring hands out the connections in turn (FIFO), one request at a time each.
func ring(o *options) chan *conn {
	ch := make(chan *conn, o.addrs)
	for i := 0; i < o.addrs; i++ {
		ch <- &conn{local: sourceAddress(i)}
	}
	return ch
}

func closeRing(ch chan *conn) {
	for {
		select {
		case k := <-ch:
			k.close()
		default:
			return
		}
	}
}

func runDuration(o *options, reqs [][]byte) (*tally, float64) {
	conns := ring(o)
	defer closeRing(conns)
	start := time.Now().Add(time.Duration(o.warmup * float64(time.Second)))
	end := start.Add(time.Duration(o.seconds * float64(time.Second)))
	var next int64
	var mu sync.Mutex
	total := newTally()
	var wg sync.WaitGroup
	for w := 0; w < o.conc; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			t := newTally()
			for {
				mu.Lock()
				i := next
				next++
				mu.Unlock()
				t0 := time.Now()
				if !t0.Before(end) {
					break
				}
				k := <-conns
				a, err := k.get(o, reqs[i%int64(len(reqs))])
				conns <- k
				t1 := time.Now()
				if err == nil {
					t.completed++
				}
				if t1.Before(start) || t1.After(end) {
					continue
				}
				if err != nil {
					t.fail(err)
				} else {
					t.add(a, t1.Sub(t0))
				}
			}
			mu.Lock()
			total.merge(t)
			mu.Unlock()
		}()
	}
	wg.Wait()
	return total, o.seconds
}

func flushRedis(addr string, timeout time.Duration) error {
	c, err := net.DialTimeout("tcp", addr, timeout)
	if err != nil {
		return err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(timeout))
	if _, err := c.Write([]byte("*1\r\n$7\r\nFLUSHDB\r\n")); err != nil {
		return err
	}
	reply, err := bufio.NewReader(c).ReadString('\n')
	if err != nil {
		return err
	}
	if !strings.HasPrefix(reply, "+OK") {
		return fmt.Errorf("FLUSHDB answered %q", strings.TrimSpace(reply))
	}
	return nil
}

func runRounds(o *options, reqs [][]byte, deadline time.Time) (*tally, float64, int, error) {
	conns := ring(o)
	defer closeRing(conns)
	total := newTally()
	wall := 0.0
	done := 0
	for r := 0; (r < o.rounds || wall < o.seconds) && time.Now().Before(deadline); r++ {
		if o.flushRedis != "" {
			if err := flushRedis(o.flushRedis, o.timeout); err != nil {
				return total, wall, done, err
			}
		}
		jobs := make(chan []byte, len(reqs))
		for _, q := range reqs {
			jobs <- q
		}
		close(jobs)
		var mu sync.Mutex
		var wg sync.WaitGroup
		t0 := time.Now()
		for w := 0; w < o.conc && w < len(reqs); w++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				t := newTally()
				for q := range jobs {
					k := <-conns
					s := time.Now()
					a, err := k.get(o, q)
					took := time.Since(s)
					conns <- k
					if err != nil {
						t.fail(err)
					} else {
						t.add(a, took)
						t.completed++
					}
				}
				mu.Lock()
				total.merge(t)
				mu.Unlock()
			}()
		}
		wg.Wait()
		wall += time.Since(t0).Seconds()
		done++
	}
	return total, wall, done, nil
}

func percentile(sorted []int64, p float64) float64 {
	if len(sorted) == 0 {
		return 0
	}
	k := int(float64(len(sorted))*p/100.0+0.999999) - 1 // nearest rank
	if k < 0 {
		k = 0
	}
	if k >= len(sorted) {
		k = len(sorted) - 1
	}
	return float64(sorted[k]) / 1e3
}

func readPaths(file string) ([]string, error) {
	data, err := os.ReadFile(file)
	if err != nil {
		return nil, err
	}
	var out []string
	for _, line := range strings.Split(string(data), "\n") {
		if line = strings.TrimSpace(line); line != "" {
			out = append(out, line)
		}
	}
	if len(out) == 0 {
		return nil, fmt.Errorf("%s holds no path", file)
	}
	return out, nil
}

func main() {
	o := &options{}
	flag.StringVar(&o.host, "host", "127.0.0.1", "server address (loopback)")
	flag.IntVar(&o.port, "port", 0, "server port")
	flag.StringVar(&o.pathsFile, "paths", "", "file with one request path per line")
	flag.IntVar(&o.conc, "c", 16, "requests in flight")
	flag.IntVar(&o.addrs, "addrs", 1024, "keep-alive connections, one loopback source address each")
	flag.Float64Var(&o.seconds, "seconds", 5, "measured seconds (least timed seconds in rounds mode)")
	flag.Float64Var(&o.warmup, "warmup", 1, "unmeasured seconds before (duration mode)")
	flag.IntVar(&o.rounds, "rounds", 0, "least rounds of one request per path (rounds mode when > 0)")
	flag.StringVar(&o.flushRedis, "flush-redis", "", "host:port of a Redis to FLUSHDB before each round")
	flag.DurationVar(&o.timeout, "timeout", 60*time.Second, "time-out of one request")
	flag.Float64Var(&o.maxSeconds, "max-seconds", 600, "the run stops after this many seconds")
	flag.Var(&o.headers, "header", "an extra request header line, 'Name: value' (repeatable)")
	flag.Parse()
	ip := net.ParseIP(o.host)
	if o.port <= 0 || o.pathsFile == "" || o.conc < 1 || o.addrs < o.conc || ip == nil || !ip.IsLoopback() {
		fmt.Fprintln(os.Stderr, "loadgen: -port, -paths, -c >= 1, -addrs >= -c and a loopback -host are needed")
		os.Exit(2)
	}
	paths, err := readPaths(o.pathsFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "loadgen:", err)
		os.Exit(2)
	}
	reqs := requests(o, paths)
	deadline := time.Now().Add(time.Duration(o.maxSeconds * float64(time.Second)))
	time.AfterFunc(time.Until(deadline)+30*time.Second, func() {
		fmt.Fprintln(os.Stderr, "loadgen: over the time limit, stopping")
		os.Exit(3)
	})

	var t *tally
	var wall float64
	result := map[string]interface{}{}
	if o.rounds > 0 {
		var done int
		t, wall, done, err = runRounds(o, reqs, deadline)
		result["rounds"] = done
		if err != nil {
			result["flush_error"] = err.Error()
		}
	} else {
		t, wall = runDuration(o, reqs)
	}
	sort.Slice(t.latencies, func(i, j int) bool { return t.latencies[i] < t.latencies[j] })
	statuses := map[string]int{}
	for k, v := range t.statuses {
		statuses[strconv.Itoa(k)] = v
	}
	n := len(t.latencies)
	result["requests"] = n
	result["completed"] = t.completed
	result["seconds"] = wall
	result["rps"] = 0.0
	if wall > 0 {
		result["rps"] = float64(n) / wall
	}
	result["p50_us"] = percentile(t.latencies, 50)
	result["p99_us"] = percentile(t.latencies, 99)
	result["statuses"] = statuses
	result["hits"] = t.hits
	result["gzipped"] = t.gzipped
	result["bytes"] = t.bytes
	result["errors"] = t.errors
	result["last_error"] = t.lastError
	result["concurrency"] = o.conc
	result["addresses"] = o.addrs
	json.NewEncoder(os.Stdout).Encode(result)
}
