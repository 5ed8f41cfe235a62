package main

import (
	"fmt"
	"net"
	"net/http"
	"net/http/httptest"
	"strconv"
	"strings"
	"sync/atomic"
	"testing"
	"time"
)

func testOptions(t *testing.T, srv *httptest.Server) *options {
	host, port, err := net.SplitHostPort(strings.TrimPrefix(srv.URL, "http://"))
	if err != nil {
		t.Fatal(err)
	}
	p, _ := strconv.Atoi(port)
	return &options{host: host, port: p, conc: 2, addrs: 4, timeout: 5 * time.Second, seconds: 0.2, warmup: 0.05}
}

// The framings a server may answer with, each read to its end so that the
// next answer on the same connection is parsed from its first byte.
func TestAnswersOfEveryFramingAreReadWhole(t *testing.T) {
	cases := []struct {
		path   string
		status int
		size   int
		hit    bool
	}{
		{"/length", 200, 5, true},
		{"/chunked", 200, 11, false},
		{"/empty", 204, 0, false},
		{"/refused", 429, 2, false},
		{"/close", 200, 3, false},
	}
	srv := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		switch r.URL.Path {
		case "/length":
			w.Header().Set("X-Cache", "HIT")
			w.Header().Set("Content-Length", "5")
			w.Write([]byte("tiles"))
		case "/chunked":
			w.Write([]byte("hello "))
			w.(http.Flusher).Flush() // no length known: chunked
			w.Write([]byte("world"))
		case "/empty":
			w.WriteHeader(204)
		case "/refused":
			w.WriteHeader(429)
			w.Write([]byte("no"))
		case "/close":
			w.Header().Set("Connection", "close")
			w.Write([]byte("bye"))
		}
	}))
	defer srv.Close()
	o := testOptions(t, srv)
	k := &conn{local: sourceAddress(0)}
	defer k.close()
	for round := 0; round < 2; round++ {
		for _, c := range cases {
			req := []byte(fmt.Sprintf("GET %s HTTP/1.1\r\nHost: x\r\n\r\n", c.path))
			a, err := k.get(o, req)
			if err != nil {
				t.Fatalf("%s: %v", c.path, err)
			}
			if a.status != c.status || a.size != c.size || a.hit != c.hit {
				t.Errorf("%s: got status %d, %d bytes, hit %v; want %d, %d, %v",
					c.path, a.status, a.size, a.hit, c.status, c.size, c.hit)
			}
		}
	}
}

// Connections come from distinct loopback addresses and are taken in turn.
func TestRequestsSpreadOverTheSourceAddresses(t *testing.T) {
	seen := map[string]int{}
	var mu = make(chan struct{}, 1)
	srv := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		host, _, _ := net.SplitHostPort(r.RemoteAddr)
		mu <- struct{}{}
		seen[host]++
		<-mu
	}))
	defer srv.Close()
	o := testOptions(t, srv)
	o.addrs, o.rounds = 8, 1
	reqs := requests(o, []string{"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h", "/i", "/j", "/k", "/l", "/m", "/n", "/o", "/p"})
	total, _, done, err := runRounds(o, reqs, time.Now().Add(10*time.Second))
	if err != nil || done < 1 {
		t.Fatalf("rounds: %d, %v", done, err)
	}
	if len(seen) != o.addrs {
		t.Fatalf("requests came from %d addresses, want %d: %v", len(seen), o.addrs, seen)
	}
	for host, n := range seen {
		if !strings.HasPrefix(host, "127.20.") || n > 2*len(reqs)*done/o.addrs+1 {
			t.Errorf("address %s sent %d of %d requests", host, n, total.completed)
		}
	}
}

// A keep-alive connection the server dropped while idle is opened again,
// and the request on it is not counted as an error.
func TestIdleConnectionClosedByTheServerIsReopened(t *testing.T) {
	var conns int32
	srv := httptest.NewUnstartedServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		w.Write([]byte("ok"))
	}))
	srv.Config.ConnState = func(c net.Conn, s http.ConnState) {
		if s == http.StateNew {
			atomic.AddInt32(&conns, 1)
		}
		if s == http.StateIdle {
			c.Close()
		}
	}
	srv.Start()
	defer srv.Close()
	o := testOptions(t, srv)
	k := &conn{local: sourceAddress(1)}
	defer k.close()
	req := []byte("GET / HTTP/1.1\r\nHost: x\r\n\r\n")
	for i := 0; i < 3; i++ {
		if _, err := k.get(o, req); err != nil {
			t.Fatalf("request %d: %v", i, err)
		}
		time.Sleep(20 * time.Millisecond)
	}
	if n := atomic.LoadInt32(&conns); n < 2 {
		t.Errorf("%d connections for three requests after idle closes", n)
	}
}

// Only the measured window counts; the warm-up is in "completed" alone.
func TestDurationCountsTheMeasuredWindow(t *testing.T) {
	srv := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		time.Sleep(2 * time.Millisecond)
		w.Write([]byte("ok"))
	}))
	defer srv.Close()
	o := testOptions(t, srv)
	o.warmup, o.seconds = 0.2, 0.2
	total, wall := runDuration(o, requests(o, []string{"/"}))
	n := len(total.latencies)
	if wall != o.seconds || n == 0 || total.completed < n*3/2 || total.errors != 0 {
		t.Errorf("%d measured, %d completed, %d errors in %.2f s", n, total.completed, total.errors, wall)
	}
}

// Extra header lines reach the server on every request, and answers sent
// compressed are counted apart (a client that accepts gzip is measured on
// what it was really sent).
func TestExtraHeadersAreSentAndCompressedAnswersCounted(t *testing.T) {
	srv := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.Header.Get("Accept-Encoding") == "gzip" && r.URL.Path == "/gz" {
			w.Header().Set("Content-Encoding", "gzip")
		}
		w.Header().Set("Content-Length", "2")
		w.Write([]byte("ok"))
	}))
	defer srv.Close()
	o := testOptions(t, srv)
	if err := o.headers.Set("Accept-Encoding: gzip"); err != nil {
		t.Fatal(err)
	}
	if o.headers.Set("Broken\r\nHeader: x") == nil || o.headers.Set("no colon") == nil {
		t.Error("a header that is not one 'Name: value' line was taken")
	}
	o.rounds, o.seconds = 1, 0
	total, _, _, err := runRounds(o, requests(o, []string{"/gz", "/plain", "/gz"}), time.Now().Add(5*time.Second))
	if err != nil {
		t.Fatal(err)
	}
	if total.statuses[200] != 3 || total.gzipped != 2 {
		t.Errorf("got statuses %v and %d compressed answers; want 3 x 200, 2 compressed", total.statuses, total.gzipped)
	}
}
