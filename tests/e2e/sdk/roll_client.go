// Sends one error item with github.com/stvp/roll and prints "ok <uuid>" or "error <text>".
//   go run roll_client.go <item endpoint>
package main

import (
	"errors"
	"fmt"
	"os"

	"github.com/stvp/roll"
)

func main() {
	roll.Token = "client-placeholder-token-0123456789"
	roll.Endpoint = os.Args[1]
	uuid, err := roll.Error(errors.New("store and forward"), nil)
	if err != nil {
		fmt.Println("error", err)
		return
	}
	fmt.Println("ok", uuid)
}
