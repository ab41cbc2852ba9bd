// A minimal net/http server that answers GET /health the way the agent does,
// for comparing the agent's HTTP frame with Go's on the same cores.
// Standard library only; bench/compare.sh builds and runs it:
//
//	health -addr 127.0.0.1:8081 -body health.json
//	health -addr 127.0.0.1:8081 -tls-addr 127.0.0.1:8444 -cert c.pem -key k.pem
//
// -body names a file whose bytes are the answer (what the agent answered,
// captured with curl); without it a fixed body of the same shape is used.
// The TLS listener offers h2 and http/1.1, as net/http does by default.
// Both listeners refuse addresses that are not loopback: this is a
// benchmark target, never a service.
package main

import (
	"flag"
	"log"
	"net"
	"net/http"
	"os"
	"runtime"
	"strconv"
)

const defaultBody = `{"status":"ok","version":"dev"}`

func loopbackOnly(addr string) {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		log.Fatalf("health: %s: %v", addr, err)
	}
	ip := net.ParseIP(host)
	if host != "localhost" && (ip == nil || !ip.IsLoopback()) {
		log.Fatalf("health: %s is not a loopback address", addr)
	}
}

func main() {
	addr := flag.String("addr", "127.0.0.1:8081", "plain HTTP/1.1 listen address (empty: none)")
	tlsAddr := flag.String("tls-addr", "", "TLS listen address, HTTP/1.1 and h2 (empty: none)")
	cert := flag.String("cert", "", "PEM certificate for -tls-addr")
	key := flag.String("key", "", "PEM private key for -tls-addr")
	bodyFile := flag.String("body", "", "file holding the answer's body")
	contentType := flag.String("content-type", "application/json", "Content-Type of the answer")
	flag.Parse()

	body := []byte(defaultBody)
	if *bodyFile != "" {
		b, err := os.ReadFile(*bodyFile)
		if err != nil {
			log.Fatalf("health: %v", err)
		}
		body = b
	}
	length := strconv.Itoa(len(body))

	mux := http.NewServeMux()
	mux.HandleFunc("/health", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodGet && r.Method != http.MethodHead {
			w.Header().Set("Allow", "GET, HEAD")
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
			return
		}
		h := w.Header()
		h.Set("Content-Type", *contentType)
		h.Set("Content-Length", length)
		w.Write(body)
	})

	// Go's scheduler follows the CPUs the process may run on (taskset).
	log.Printf("health: GOMAXPROCS %d", runtime.GOMAXPROCS(0))

	errs := make(chan error, 2)
	if *addr != "" {
		loopbackOnly(*addr)
		go func() { errs <- http.ListenAndServe(*addr, mux) }()
	}
	if *tlsAddr != "" {
		if *cert == "" || *key == "" {
			log.Fatal("health: -tls-addr needs -cert and -key")
		}
		loopbackOnly(*tlsAddr)
		go func() { errs <- http.ListenAndServeTLS(*tlsAddr, *cert, *key, mux) }()
	}
	if *addr == "" && *tlsAddr == "" {
		log.Fatal("health: nothing to listen on")
	}
	log.Fatal(<-errs)
}
